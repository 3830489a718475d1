// The window's PC file list watching the folder it shows: files that come
// in, are written on and are rewritten in place show their size and time as
// the file system has them once their writing stops.
#include "ZoShellListView.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Set for the test run again as a user of its own: the folder to show.
constexpr char withoutWatchesVariable[] = "PC_LIST_TEST_WITHOUT_WATCHES";

// The columns of Qt's file model that the details view shows.
constexpr int sizeColumn = 1;
constexpr int timeColumn = 3;

// The rows whose shown size or time differ from the file's own, as "name:
// shown size, shown time; the file's".
QStringList staleRows(const ShellListView& list) {
    QStringList stale;
    const QFileSystemModel* files = list.files();
    const QModelIndex folder = files->index(list.path());
    for (int row = 0; row < files->rowCount(folder); ++row) {
        const QFileInfo file(files->filePath(files->index(row, 0, folder)));
        const QString shown = QStringLiteral("%1, %2").arg(files->index(row, sizeColumn, folder).data().toString(),
                                                           files->index(row, timeColumn, folder).data().toString());
        const QString actual =
            QStringLiteral("%1, %2").arg(QLocale::system().formattedDataSize(file.size()),
                                         QLocale::system().toString(file.lastModified(), QLocale::ShortFormat));
        if (shown != actual) stale << QStringLiteral("%1: %2; %3").arg(file.fileName(), shown, actual);
    }
    return stale;
}

QStringList shownNames(const ShellListView& list) {
    QStringList names;
    const QFileSystemModel* files = list.files();
    const QModelIndex folder = files->index(list.path());
    for (int row = 0; row < files->rowCount(folder); ++row) names << files->index(row, 0, folder).data().toString();
    return names;
}

// Writes `count` files into `folder` at once, each on for its own span of
// 0 to 12 ms after it was made, a byte at a time, up to 999 bytes, whose
// size the list shows to the byte.
void writeWhileShown(const QString& folder, int count) {
    struct Writing {
        std::unique_ptr<QFile> file;
        Clock::time_point until;
    };
    std::vector<Writing> writing;
    for (int i = 0; i < count; ++i) {
        auto file = std::make_unique<QFile>(QStringLiteral("%1/w%2.txt").arg(folder).arg(i, 2, 10, QLatin1Char('0')));
        if (!file->open(QIODevice::WriteOnly)) return;
        file->write("start");
        file->flush();
        writing.push_back({std::move(file), Clock::now() + std::chrono::microseconds(i * 12'000 / (count - 1))});
    }
    while (!writing.empty()) {
        for (auto it = writing.begin(); it != writing.end();) {
            if (it->file->size() < 999) {
                it->file->write("+");
                it->file->flush();
            }
            it = Clock::now() >= it->until ? writing.erase(it) : it + 1;
        }
    }
}

// The inotify watches this process holds, by the kernel's account of its
// inotify descriptors.
int inotifyWatches() {
    int watches = 0;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : descriptors.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        std::array<char, 64> target{};
        const ssize_t length =
            ::readlink(QFile::encodeName(descriptors.filePath(fd)).constData(), target.data(), target.size() - 1);
        if (length <= 0 || QByteArray(target.data(), length) != "anon_inode:inotify") continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + fd);
        if (!info.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : info.readAll().split('\n'))
            if (line.startsWith("inotify wd:")) ++watches;
    }
    return watches;
}

} // namespace

class PcListTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> folder;
    // The folder the list shows: the test's own, or in a test run as another
    // user, the folder its parent made.
    QString shown;
    std::unique_ptr<TZoShellListView> list;

    QString path(const QString& name) const { return shown + QLatin1Char('/') + name; }

    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    // The list as the window has it, showing the test's folder.
    void showFolder() {
        list = std::make_unique<TZoShellListView>();
        list->setObjectTypes(ShellListView::otNonFolders);
        list->setAutoRefresh(true);
        list->setSorted(true);
        list->resize(400, 300);
        list->show();
        list->setPath(shown);
    }

private slots:
    void init() {
        shown = qEnvironmentVariable(withoutWatchesVariable);
        if (!shown.isEmpty()) return;
        QDir().mkpath(QStringLiteral(PC_FOLDERS));
        folder = std::make_unique<QTemporaryDir>(QStringLiteral(PC_FOLDERS "/tobrik-pc-list-XXXXXX"));
        QVERIFY(folder->isValid());
        shown = folder->path();
    }

    void cleanup() {
        list.reset();
        folder.reset();
    }

    // Sixty files that come in at once while the list shows the folder, each
    // written on for up to 12 ms after it appeared.
    void filesWrittenOnAfterTheyAppear() {
        writeFile(path(QStringLiteral("old.txt")), "old");
        showFolder();
        QTRY_COMPARE(shownNames(*list), QStringList{QStringLiteral("old.txt")});
        std::atomic<bool> written = false;
        std::thread writer([&] {
            writeWhileShown(shown, 60);
            written = true;
        });
        // The list follows the files as they come, on this thread's events.
        QTRY_VERIFY(written);
        writer.join();
        QTRY_COMPARE(shownNames(*list).size(), 61);
        QTRY_COMPARE(staleRows(*list).join(QLatin1Char('\n')), QString());
    }

    // A file written on after the list has read it, without any change to
    // the folder: one that came in after the folder was read, and one that
    // was there before and is rewritten in place.
    void fileWrittenOnAfterItIsShown_data() {
        QTest::addColumn<bool>("cameInLater");
        QTest::newRow("came in after the folder was read") << true;
        QTest::newRow("rewritten in place") << false;
    }
    void fileWrittenOnAfterItIsShown() {
        QFETCH(bool, cameInLater);
        const QString name = QStringLiteral("file.txt");
        if (!cameInLater) writeFile(path(name), "1");
        showFolder();
        // Until the model has read the folder with the file in it to the end.
        bool readWithFile = false;
        connect(list->files(), &QFileSystemModel::directoryLoaded, this,
                [&] { readWithFile = list->files()->index(path(name)).isValid(); });
        bool loaded = false;
        connect(list->files(), &QFileSystemModel::directoryLoaded, this, [&] { loaded = true; });
        QTRY_VERIFY(loaded);
        QFile file(path(name));
        QVERIFY(file.open(cameInLater ? QIODevice::WriteOnly : QIODevice::ReadWrite));
        if (cameInLater) {
            QCOMPARE(file.write("1"), 1);
            QVERIFY(file.flush());
        }
        QTRY_VERIFY(readWithFile);
        auto shownSize = [&] {
            return list->files()->index(path(name)).siblingAtColumn(sizeColumn).data().toString();
        };
        QTRY_COMPARE(shownSize(), QLocale::system().formattedDataSize(1));
        QVERIFY(file.seek(1));
        QCOMPARE(file.write("234"), 3);
        file.close();
        QTRY_COMPARE(shownSize(), QLocale::system().formattedDataSize(4));
        QCOMPARE(staleRows(*list), QStringList());
    }

    // The list watches its folder with as many of the system's watches
    // (whose number each user has a limit of) for a folder of many files
    // as for one of a single file.
    void watchesDoNotGrowWithTheFiles() {
        QDir(shown).mkdir(QStringLiteral("one"));
        QDir(shown).mkdir(QStringLiteral("many"));
        writeFile(path(QStringLiteral("one/only.txt")), "1");
        for (int i = 0; i < 500; ++i) writeFile(path(QStringLiteral("many/%1.txt").arg(i)), "1");
        showFolder();
        list->setPath(path(QStringLiteral("one")));
        QTRY_COMPARE(shownNames(*list), QStringList{QStringLiteral("only.txt")});
        const int forOne = inotifyWatches();
        list->setPath(path(QStringLiteral("many")));
        QTRY_COMPARE(shownNames(*list).size(), 500);
        QCOMPARE(inotifyWatches(), forOne);
    }

    // Where the system gives the list no watch at all (the user's inotify
    // instances used up), it still lists a folder of many files whole and
    // follows files that come in and go. The test runs itself again as a
    // user of its own, whose instances it may use up without taking anyone
    // else's.
    void listsWholeWithoutWatches() {
        constexpr int files = 300;
        if (qEnvironmentVariableIsSet(withoutWatchesVariable)) {
            std::vector<int> instances;
            for (int fd; (fd = inotify_init1(IN_CLOEXEC)) >= 0;) instances.push_back(fd);
            QCOMPARE(errno, EMFILE);
            showFolder();
            QTRY_COMPARE(shownNames(*list).size(), files);
            QCOMPARE(inotifyWatches(), 0);
            writeFile(path(QStringLiteral("new.txt")), "new");
            QTRY_VERIFY(shownNames(*list).contains(QStringLiteral("new.txt")));
            QVERIFY(QFile::remove(path(QStringLiteral("0.txt"))));
            QTRY_VERIFY(!shownNames(*list).contains(QStringLiteral("0.txt")));
            QCOMPARE(shownNames(*list).size(), files);
            for (int fd : instances) ::close(fd);
            return;
        }
        if (::geteuid() != 0) QSKIP("only root can run the test as a user of its own");
        for (int i = 0; i < files; ++i) writeFile(path(QStringLiteral("%1.txt").arg(i)), "1");
        const uid_t user = 60000 + static_cast<uid_t>(::getpid() % 5000);
        QCOMPARE(::chown(QFile::encodeName(shown).constData(), user, user), 0);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(withoutWatchesVariable), shown);
        environment.insert(QStringLiteral("HOME"), shown);
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.setChildProcessModifier([user] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(125);
        });
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("listsWholeWithoutWatches")});
        QVERIFY(child.waitForFinished(100'000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    }
};

QTEST_MAIN(PcListTest)
#include "pc_list_test.moc"
