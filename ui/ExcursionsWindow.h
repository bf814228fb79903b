// "Отклонения": the excursions of the chamber shown in the chart window from
// its storage condition, the log's for the range in view or the live polls'
// as they come, with the share of time in band; their CSV on request.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QVector>

#include "monitoring/Alarms.h"
#include "monitoring/Stability.h"

// The table's rows: the excursions, then the door openings, each oldest
// first: №, quantity, start, end, duration, extreme (time), mean, marks.
QVector<QStringList> ExcursionRows(const StabilityFigures& figures);
// The line above it: the condition and delay, the share of time in band per
// quantity, the counts, and an excursion going on now.
QString ExcursionsSummaryText(const StabilityFigures& figures, const ChamberCondition& condition);

class TExcursionsWindow : public QDialog {
    Q_OBJECT
public:
    explicit TExcursionsWindow(QWidget* parent = nullptr);

    // What the figures are of ("камера №3, интервал на экране …").
    void ShowFigures(const QString& what, const ChamberCondition& condition, const StabilityFigures& figures);
    const StabilityFigures& Figures() const { return m_figures; }
    // The excursions shown as CSV; false with the reason.
    bool ExportCsv(const QString& path, QString* message) const;

    QLabel* LabelWhat;
    QLabel* LabelSummary;
    QTableWidget* Table;
    QPushButton* ButtonExport;
    QPushButton* ButtonClose;

private:
    StabilityFigures m_figures;
};
