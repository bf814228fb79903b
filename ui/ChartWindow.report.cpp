// "Отчёт PDF…": the report of the log shown, for the range in view or for a
// program run found in the log.
#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QDateTimeAxis>

#include "monitoring/TestReport.h"
#include "ui/AlarmCenter.h"
#include "ui/ChartWindow.h"
#include "ui/ErrorDisplay.h"
#include "ui/ExcursionsWindow.h"
#include "ui/SignatureDialog.h"
#include "report/ReportPdf.h"

namespace {

QString Moment(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("dd.MM.yyyy HH:mm")); }

// The condition and delay typed in the dialogs; false with the reason.
bool StabilityInput(const QString& conditionText, double delayMinutes, StabilityCondition* condition, qint64* delayMs,
                    QString* error)
{
    if (!ParseStabilityCondition(conditionText, condition, error))
        return false;
    return ParseDelayMinutes(QString::number(delayMinutes, 'f', 1), delayMs, error);
}

}  // namespace

QStringList TChartWindow::ReportChoices(QString* message)
{
    m_reportRuns.clear();
    if (!m_showingLog)
        return {};
    const qint64 from = m_axisTime->min().toMSecsSinceEpoch();
    const qint64 to = m_axisTime->max().toMSecsSinceEpoch();
    QStringList choices{QStringLiteral("Интервал на экране: %1 — %2").arg(Moment(from), Moment(to))};
    // Read again: the log may have grown since it was opened.
    LogContents contents;
    if (!ReadLogFile(m_logPath, &contents, message))
        return choices;
    for (const ProgramRun& run : ProgramRuns(contents.records)) {
        const RunChoice c{contents.records[run.first].time, contents.records[run.last].time, run.program};
        m_reportRuns.append(c);
        choices << QStringLiteral("Прогон программы %1: %2 — %3%4")
                       .arg(run.program >= 0 ? QString::number(run.program) : QStringLiteral("?"), Moment(c.from),
                            Moment(c.to), run.finished ? QString() : QStringLiteral(" (не завершён в журнале)"));
    }
    const std::optional<ChamberCondition> condition = ShownCondition();
    choices << QStringLiteral("Условия хранения (стабильность%1), интервал на экране: %2 — %3")
                   .arg(condition ? QStringLiteral(" «%1»").arg(StabilityConditionText(condition->condition)) : QString(),
                        Moment(from), Moment(to));
    return choices;
}

int TChartWindow::ShownChamber() const
{
    return m_showingLog ? ChamberAddressOfLogName(QFileInfo(m_logPath).fileName()) : m_liveChamber;
}

std::optional<ChamberCondition> TChartWindow::ShownCondition() const
{
    const int address = ShownChamber();
    if (address < 0)
        return std::nullopt;
    if (AlarmCenter)
        return AlarmCenter->ConditionOf(address);
    if (const ChamberCondition* condition = LoadAlarmSettings().ConditionOf({QString(), address}))
        return *condition;
    return std::nullopt;
}

bool TChartWindow::WriteReport(int choice, const QString& path, QString* message)
{
    ReportRequest request;
    request.logPath = m_logPath;
    request.outPath = path;
    if (choice <= 0) {
        request.fromMs = m_axisTime->min().toMSecsSinceEpoch();
        request.toMs = m_axisTime->max().toMSecsSinceEpoch();
        request.what = QStringLiteral("интервал на экране");
    } else if (choice - 1 < m_reportRuns.size()) {
        const RunChoice& run = m_reportRuns[choice - 1];
        request.fromMs = run.from;
        request.toMs = run.to;
        request.what = QStringLiteral("прогон программы %1").arg(run.program);
        request.programRun = true;
    } else {
        *message = QStringLiteral("Нет такого прогона");
        return false;
    }
    const AlarmSettings alarms = LoadAlarmSettings();
    request.temperatureBand = alarms.temperatureBand;
    request.humidityBand = alarms.humidityBand;
    QString error;
    ReportOutcome outcome;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool ok = WriteReportPdf(request, &error, &outcome);
    QApplication::restoreOverrideCursor();
    if (!ok) {
        *message = QStringLiteral("Отчёт не записан: %1").arg(error);
        return false;
    }
    *message = QStringLiteral("%1: отчёт № %2, страниц %3").arg(QFileInfo(path).fileName(), outcome.number).arg(outcome.pages);
    m_lastReport.request = request;
    m_lastReport.number = outcome.number;
    m_lastReport.sha256 = outcome.sha256;
    ButtonSign->setEnabled(true);
    // The file as written is what the journal knows by its hash.
    Guarded([&] { JournalReportWritten(m_lastReport, 0); });
    return true;
}

bool TChartWindow::WriteStabilityReport(const QString& path, const StabilityCondition& condition, qint64 delayMs,
                                       QString* message)
{
    StabilityReportRequest request;
    request.report.logPath = m_logPath;
    request.report.outPath = path;
    request.report.fromMs = m_axisTime->min().toMSecsSinceEpoch();
    request.report.toMs = m_axisTime->max().toMSecsSinceEpoch();
    request.report.what = QStringLiteral("интервал на экране");
    request.condition = condition;
    request.delayMs = delayMs;
    QString error;
    ReportOutcome outcome;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool ok = ::WriteStabilityReport(request, &error, &outcome);
    QApplication::restoreOverrideCursor();
    if (!ok) {
        *message = QStringLiteral("Отчёт не записан: %1").arg(error);
        return false;
    }
    *message = QStringLiteral("%1: отчёт № %2, страниц %3").arg(QFileInfo(path).fileName(), outcome.number).arg(outcome.pages);
    m_lastReport = WrittenReport{request.report, outcome.number, outcome.sha256, true, condition, delayMs};
    ButtonSign->setEnabled(true);
    Guarded([&] { JournalReportWritten(m_lastReport, 0); });
    return true;
}

bool TChartWindow::SignLastReportAs(const QString& login, SignatureMeaning meaning, const QString& password,
                                    QString* message)
{
    if (m_lastReport.number.isEmpty()) {
        *message = QStringLiteral("Нет записанного отчёта");
        return false;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool ok = SignReport(DesktopSigner(), login, &m_lastReport, meaning, password, message);
    QApplication::restoreOverrideCursor();
    LabelStatus->setText(*message);
    return ok;
}

bool TChartWindow::SignLastReport()
{
    if (m_lastReport.number.isEmpty())
        return false;
    const QString login = CurrentLogin();
    TSignatureDialog dialog(login, FullNameOf(login), ReportSubject(m_lastReport.number), m_lastReport.sha256, this);
    // A refusal keeps the dialog open with the reason; Cancel leaves it.
    while (dialog.exec() == QDialog::Accepted) {
        QString message;
        if (SignLastReportAs(login, dialog.Meaning(), dialog.Password(), &message))
            return true;
        dialog.ShowRefusal(message);
    }
    return false;
}

void TChartWindow::ReportClicked()
{
    QString message;
    const QStringList choices = ReportChoices(&message);
    if (choices.isEmpty())
        return;
    bool ok = false;
    const QString picked = QInputDialog::getItem(this, QStringLiteral("Отчёт PDF"), QStringLiteral("Что войдёт в отчёт:"),
                                                 choices, 0, false, &ok);
    if (!ok)
        return;
    const int choice = static_cast<int>(choices.indexOf(picked));
    StabilityCondition condition;
    qint64 delayMs = 0;
    const std::optional<ChamberCondition> held = ShownCondition();
    if (IsStabilityChoice(choice) && held) {
        // The condition the chamber's alarms follow, and its delay.
        condition = held->condition;
        delayMs = static_cast<qint64>(held->delay) * 1000;
    } else if (IsStabilityChoice(choice)) {
        const QString text = QInputDialog::getText(this, QStringLiteral("Условия хранения"),
                                                   QStringLiteral("Условие (25/60, 30/65, 30/75, 40/75, 5 или T±dT/RH±dRH):"),
                                                   QLineEdit::Normal, QStringLiteral("25/60"), &ok);
        if (!ok)
            return;
        const double minutes = QInputDialog::getDouble(this, QStringLiteral("Условия хранения"),
                                                       QStringLiteral("Задержка, мин (короче — открытие двери):"),
                                                       LoadAlarmSettings().temperatureDelay / 60.0, 0, 24 * 60, 1, &ok);
        if (!ok)
            return;
        if (!StabilityInput(text, minutes, &condition, &delayMs, &message)) {
            LabelStatus->setText(QStringLiteral("Отчёт не записан: %1").arg(message));
            return;
        }
    }
    const QString suggested = QFileInfo(m_logPath).completeBaseName() +
                              (IsStabilityChoice(choice) ? QStringLiteral(" условия хранения.pdf") : QStringLiteral(" отчёт.pdf"));
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Отчёт PDF"), suggested, QStringLiteral("PDF (*.pdf)"));
    if (path.isEmpty())
        return;
    if (IsStabilityChoice(choice))
        WriteStabilityReport(path, condition, delayMs, &message);
    else
        WriteReport(choice, path, &message);
    LabelStatus->setText(message);
}

bool TChartWindow::RefreshExcursions(QString* message)
{
    const std::optional<ChamberCondition> held = ShownCondition();
    const int chamber = ShownChamber();
    if (!held) {
        *message = chamber < 0 ? QStringLiteral("Нет камеры: отклонения считаются от условия хранения камеры")
                               : QStringLiteral("Камера №%1 не держит условия хранения: его задают в настройке тревог")
                                     .arg(chamber);
        return false;
    }
    const qint64 delayMs = static_cast<qint64>(held->delay) * 1000;
    StabilityFigures figures;
    QString what;
    if (m_showingLog) {
        // Read again, as the report does: the log may have grown.
        LogContents contents;
        if (!ReadLogFile(m_logPath, &contents, message))
            return false;
        const qint64 from = m_axisTime->min().toMSecsSinceEpoch();
        const qint64 to = m_axisTime->max().toMSecsSinceEpoch();
        figures = StabilityFiguresOf(contents.records, RecordsInRange(contents.records, from, to), held->condition,
                                     delayMs);
        what = QStringLiteral("Камера №%1, %2, интервал на экране: %3 — %4")
                   .arg(chamber)
                   .arg(QFileInfo(m_logPath).fileName(), Moment(from), Moment(to));
    } else {
        const QVector<LogRecord> records = RecordsOfTrendSamples(m_live.samples);
        figures = StabilityFiguresOf(records, RecordSpan{0, static_cast<int>(records.size()) - 1}, held->condition,
                                     delayMs);
        what = records.isEmpty() ? QStringLiteral("Камера №%1, текущие показания: опросов ещё нет").arg(chamber)
                                 : QStringLiteral("Камера №%1, текущие показания с %2 (обновляются с каждым опросом)")
                                       .arg(chamber)
                                       .arg(Moment(records.front().time));
    }
    if (!m_excursions)
        m_excursions = new TExcursionsWindow(this);
    m_excursions->ShowFigures(what, *held, figures);
    return true;
}

bool TChartWindow::ShowExcursions()
{
    QString message;
    if (!RefreshExcursions(&message)) {
        LabelStatus->setText(message);
        return false;
    }
    m_excursions->show();
    m_excursions->raise();
    return true;
}
