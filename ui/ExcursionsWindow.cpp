#include "ui/ExcursionsWindow.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSaveFile>
#include <QVBoxLayout>

#include "report/ReportPdf.h"
#include "services/AlarmService.h"
#include "ui/ScreenFit.h"

namespace {

QString Time(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")); }

QString Number(double v) { return std::isnan(v) ? QStringLiteral("—") : ReportDecimal(v, 1); }

QString Duration(qint64 ms) { return StabilityDurationText(ms); }

QString Share(double share) { return std::isnan(share) ? QStringLiteral("—") : Number(share * 100) + QStringLiteral(" %"); }

enum Column { ColNumber, ColQuantity, ColStart, ColEnd, ColDuration, ColExtreme, ColMean, ColMarks, ColCount };

}  // namespace

QVector<QStringList> ExcursionRows(const StabilityFigures& figures)
{
    QVector<QStringList> rows;
    for (bool doors : {false, true})
        for (const StabilityExcursion& e : MergedExcursions(figures, doors)) {
            const QString unit = StabilityUnit(e.quantity);
            rows.append({QString::number(rows.size() + 1), StabilityQuantityName(e.quantity), Time(e.start),
                         e.open ? QStringLiteral("идёт") : Time(e.end), Duration(e.durationMs),
                         QStringLiteral("%1 %2 (%3)").arg(Number(e.extreme), unit, Time(e.extremeTime)),
                         QStringLiteral("%1 %2").arg(Number(e.mean), unit), StabilityExcursionMarks(e)});
        }
    return rows;
}

QString ExcursionsSummaryText(const StabilityFigures& figures, const ChamberCondition& condition)
{
    QStringList parts{QStringLiteral("Условие %1").arg(ConditionJournalText(&condition))};
    QStringList shares;
    int excursions = 0, doors = 0;
    QStringList now;
    for (const StabilityQuantityFigures* q : {&figures.temperature, &figures.humidity}) {
        if (!q->kept)
            continue;
        const bool temperature = q == &figures.temperature;
        shares << QStringLiteral("%1 %2").arg(temperature ? QStringLiteral("Т") : QStringLiteral("ВЛ"),
                                              Share(q->InBandShare()));
        for (const StabilityExcursion& e : q->excursions) {
            (e.shortOne ? doors : excursions)++;
            if (e.open)
                now << QStringLiteral("%1 вне допуска с %2 (крайнее %3 %4)")
                           .arg(StabilityQuantityName(e.quantity), Time(e.start), Number(e.extreme),
                                StabilityUnit(e.quantity));
        }
    }
    parts << QStringLiteral("в допуске: %1").arg(shares.join(QStringLiteral(", ")));
    parts << QStringLiteral("отклонений %1, открытий двери %2").arg(excursions).arg(doors);
    if (!figures.gaps.isEmpty())
        parts << QStringLiteral("пропусков %1 (%2, не учтены)").arg(figures.gaps.size()).arg(Duration(figures.gapMs));
    QString text = parts.join(QStringLiteral(" · "));
    if (!now.isEmpty())
        text += QStringLiteral("\nСейчас: %1").arg(now.join(QStringLiteral("; ")));
    return text;
}

TExcursionsWindow::TExcursionsWindow(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Отклонения от условия хранения"));
    LabelWhat = new QLabel(this);
    LabelSummary = new QLabel(this);
    LabelSummary->setWordWrap(true);
    Table = new QTableWidget(0, ColCount, this);
    Table->setHorizontalHeaderLabels({QStringLiteral("№"), QStringLiteral("Величина"), QStringLiteral("Начало"),
                                      QStringLiteral("Конец"), QStringLiteral("Длит., ч:мм:сс"),
                                      QStringLiteral("Крайнее значение (время)"), QStringLiteral("Среднее"),
                                      QStringLiteral("Отметки")});
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->verticalHeader()->hide();
    Table->horizontalHeader()->setSectionResizeMode(ColMarks, QHeaderView::Stretch);
    ButtonExport = new QPushButton(QStringLiteral("Экспорт CSV…"), this);
    ButtonClose = new QPushButton(QStringLiteral("Закрыть"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ButtonExport);
    buttons->addStretch();
    buttons->addWidget(ButtonClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LabelWhat);
    layout->addWidget(LabelSummary);
    layout->addWidget(Table, 1);
    layout->addLayout(buttons);
    PlaceWindow(this, {900, 360}, std::nullopt);
    connect(ButtonClose, &QPushButton::clicked, this, &QDialog::close);
    connect(ButtonExport, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Экспорт CSV"),
                                                          QStringLiteral("отклонения.csv"), QStringLiteral("CSV (*.csv)"));
        QString message;
        if (!path.isEmpty()) {
            ExportCsv(path, &message);
            LabelWhat->setText(message);
        }
    });
}

void TExcursionsWindow::ShowFigures(const QString& what, const ChamberCondition& condition,
                                    const StabilityFigures& figures)
{
    m_figures = figures;
    LabelWhat->setText(what);
    LabelSummary->setText(ExcursionsSummaryText(figures, condition));
    const QVector<QStringList> rows = ExcursionRows(figures);
    Table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < ColCount; ++c) {
            auto* item = new QTableWidgetItem(rows[r][c]);
            // One going on now stands out, as an active alarm does.
            if (rows[r][ColEnd] == QStringLiteral("идёт"))
                item->setBackground(QColor(255, 200, 200));
            Table->setItem(r, c, item);
        }
    Table->resizeColumnsToContents();
}

bool TExcursionsWindow::ExportCsv(const QString& path, QString* message) const
{
    const QByteArray csv = StabilityExcursionsCsv(m_figures);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size() || !file.commit()) {
        *message = QStringLiteral("Не удалось записать %1: %2").arg(QFileInfo(path).fileName(), file.errorString());
        return false;
    }
    *message = QStringLiteral("%1: отклонений %2")
                   .arg(QFileInfo(path).fileName())
                   .arg(m_figures.temperature.excursions.size() + m_figures.humidity.excursions.size());
    return true;
}
