// Tobrik's start: the system refuses to start it without libkippolink or
// with a libkippolink that lacks one of the eight functions it binds; none of
// its code runs then. With all of them it shows its window and keeps running.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

// The functions the program binds, as the build found them in its KippoLink.h.
const QStringList kBound = QStringLiteral(TOBRIK_BOUND).split(QLatin1Char(' '));

// A program that shows its window and still runs this long after has
// started.
constexpr int kStillRunningMs = 300;
constexpr int kStartBoundMs = 20000;

// A virtual X server of the test's own, on the first free display.
class XServer {
public:
    XServer() {
        server_.setProgram(QStringLiteral("Xvfb"));
        server_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                              QStringLiteral("800x600x24")});
        server_.setStandardErrorFile(QProcess::nullDevice());
        server_.start();
        while (!server_.canReadLine() && server_.waitForReadyRead(kStartBoundMs)) {
        }
        display_ = QStringLiteral(":") + QString::fromLatin1(server_.readLine().trimmed());
        if (display_.size() < 2) return;
        connection_ = xcb_connect(display_.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(connection_)) return;
        const QByteArray name("_NET_WM_PID");
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.constData()),
                                  nullptr),
            &std::free);
        if (atom) pidAtom_ = atom->atom;
    }
    ~XServer() {
        if (connection_) xcb_disconnect(connection_);
        server_.terminate();
        server_.waitForFinished();
    }
    bool running() const { return pidAtom_ != XCB_ATOM_NONE; }
    QString display() const { return display_; }

    // Whether a top-level window of process `pid` is mapped.
    bool windowShown(qint64 pid) const {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr), &std::free);
        if (!tree) return false;
        const xcb_window_t* windows = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
                xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, windows[i]), nullptr),
                &std::free);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
                xcb_get_property_reply(
                    connection_, xcb_get_property(connection_, 0, windows[i], pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr),
                &std::free);
            if (property && xcb_get_property_value_length(property.get()) == 4 &&
                *static_cast<const uint32_t*>(xcb_get_property_value(property.get())) == pid)
                return true;
        }
        return false;
    }

private:
    QProcess server_;
    QString display_;
    xcb_connection_t* connection_ = nullptr;
    xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
};

struct Run {
    bool finished;
    bool shown;
    int exitCode;
    QString errors;
    QString log;
};

// Starts the program on the X server with the libraries of a folder first in
// the search. It runs until it ends, or until its window is shown and a
// short while after.
Run start(const XServer& x, const QString& program, const QString& libraries, const QString& logPath) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), x.display());
    environment.insert(QStringLiteral("TOBRIK_START_LOG"), logPath);
    if (libraries.isEmpty()) environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    else environment.insert(QStringLiteral("LD_LIBRARY_PATH"), libraries);
    process.setProcessEnvironment(environment);
    process.start(program, {});
    process.waitForStarted();
    Run run{};
    QDeadlineTimer bound(kStartBoundMs);
    while (!run.finished && !run.shown && !bound.hasExpired()) {
        run.finished = process.waitForFinished(10);
        run.shown = !run.finished && x.windowShown(process.processId());
    }
    if (run.shown) run.finished = process.waitForFinished(kStillRunningMs);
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
    std::unique_ptr<XServer> x;

private slots:
    void initTestCase() {
        QVERIFY(work.isValid());
        x = std::make_unique<XServer>();
        QVERIFY2(x->running(), "no virtual X server");
    }
    void cleanupTestCase() { x.reset(); }

    void withoutOneFunction_data() {
        QTest::addColumn<QString>("missing");
        for (const QString& name : kBound) QTest::newRow(qPrintable(name)) << name;
    }
    void withoutOneFunction() {
        QFETCH(QString, missing);
        const QString log = work.filePath(missing + QStringLiteral(".log"));
        const Run run = start(*x, QStringLiteral(TOBRIK_PATH), QStringLiteral(FIXTURES_DIR "/") + missing, log);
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
        const Run run = start(*x, copy, work.filePath(QStringLiteral("empty")), log);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 127);
        QVERIFY2(run.errors.contains(QStringLiteral("libkippolink.so: cannot open shared object file")),
                 qPrintable(run.errors));
        QVERIFY(!QFile::exists(log));
    }

    void withAllEight() {
        // The library found through LD_LIBRARY_PATH comes before the one
        // next to the program; the window's start calls its ismExit once.
        const QString log = work.filePath(QStringLiteral("complete.log"));
        const Run run = start(*x, QStringLiteral(TOBRIK_PATH), QStringLiteral(FIXTURES_DIR "/complete"), log);
        QVERIFY2(run.shown, qPrintable(run.errors));
        QVERIFY2(!run.finished, qPrintable(run.errors));
        QCOMPARE(run.log, QStringLiteral("ismExit\n"));
    }

    void withTheRealLibrary() {
        const QString log = work.filePath(QStringLiteral("real.log"));
        const Run run = start(*x, QStringLiteral(TOBRIK_PATH), QString(), log);
        QVERIFY2(run.shown, qPrintable(run.errors));
        QVERIFY2(!run.finished, qPrintable(run.errors));
        QVERIFY(!QFile::exists(log));
    }
};

QTEST_GUILESS_MAIN(StartTest)
#include "start_test.moc"
