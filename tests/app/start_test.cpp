// Tobrik's start: the system refuses to start it without libkippolink or
// with a libkippolink that lacks one of the eight functions it binds; none of
// its code runs then.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The functions the program binds, as the build found them in its KippoLink.h.
const QStringList kBound = QStringLiteral(TOBRIK_BOUND).split(QLatin1Char(' '));

struct Run {
    bool finished;
    int exitCode;
    QString errors;
    QString log;
};

// Starts the program with the libraries of a folder first in the search,
// and lets it run for a while.
Run start(const QString& program, const QString& libraries, const QString& logPath, int runMs) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TOBRIK_START_LOG"), logPath);
    if (libraries.isEmpty()) environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    else environment.insert(QStringLiteral("LD_LIBRARY_PATH"), libraries);
    process.setProcessEnvironment(environment);
    process.start(program, {});
    process.waitForStarted();
    Run run{};
    run.finished = process.waitForFinished(runMs);
    if (!run.finished) {
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitCode();
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    QFile log(logPath);
    if (log.open(QIODevice::ReadOnly)) run.log = QString::fromLocal8Bit(log.readAll());
    return run;
}

} // namespace

class StartTest : public QObject {
    Q_OBJECT
    QTemporaryDir work;

private slots:
    void initTestCase() { QVERIFY(work.isValid()); }

    void withoutOneFunction_data() {
        QTest::addColumn<QString>("missing");
        for (const QString& name : kBound) QTest::newRow(qPrintable(name)) << name;
    }
    void withoutOneFunction() {
        QFETCH(QString, missing);
        const QString log = work.filePath(missing + QStringLiteral(".log"));
        const Run run = start(QStringLiteral(TOBRIK_PATH), QStringLiteral(FIXTURES_DIR "/") + missing, log, 20000);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 127);
        QVERIFY2(run.errors.contains(QStringLiteral("undefined symbol: ") + missing), qPrintable(run.errors));
        // No code of the program ran: FormCreate would have called ismExit.
        QVERIFY(!QFile::exists(log));
    }

    void withoutTheLibrary() {
        // A copy of the program whose run path leads nowhere.
        QDir(work.path()).mkpath(QStringLiteral("bin"));
        QDir(work.path()).mkpath(QStringLiteral("empty"));
        const QString copy = work.filePath(QStringLiteral("bin/Tobrik"));
        QVERIFY(QFile::copy(QStringLiteral(TOBRIK_PATH), copy));
        const QString log = work.filePath(QStringLiteral("none.log"));
        const Run run = start(copy, work.filePath(QStringLiteral("empty")), log, 20000);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 127);
        QVERIFY2(run.errors.contains(QStringLiteral("libkippolink.so: cannot open shared object file")),
                 qPrintable(run.errors));
        QVERIFY(!QFile::exists(log));
    }

    void withAllEight() {
        // The library found through LD_LIBRARY_PATH comes before the one
        // beside the program; the window's start calls its ismExit once.
        const QString log = work.filePath(QStringLiteral("complete.log"));
        const Run run = start(QStringLiteral(TOBRIK_PATH), QStringLiteral(FIXTURES_DIR "/complete"), log, 4000);
        QVERIFY2(!run.finished, qPrintable(run.errors));
        QCOMPARE(run.log, QStringLiteral("ismExit\n"));
    }

    void withTheRealLibrary() {
        const QString log = work.filePath(QStringLiteral("real.log"));
        const Run run = start(QStringLiteral(TOBRIK_PATH), QString(), log, 4000);
        QVERIFY2(!run.finished, qPrintable(run.errors));
        QVERIFY(!QFile::exists(log));
    }
};

QTEST_GUILESS_MAIN(StartTest)
#include "start_test.moc"
