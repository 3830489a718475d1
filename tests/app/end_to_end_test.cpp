// Tobrik's window in this process, through the shared library, with kippoemu
// running as a program of its own on a new flash image: the sample files are
// listed; a file goes onto the KIPPO, comes back into another folder with
// the same bytes, and is deleted.
#include "Application.h"
#include "MainWnd.h"
#include "ZoShellListView.h"
#include "child_process.h"
#include "controls/PanelStatusBar.h"
#include "controls/ShellControls.h"
#include "kvfs_format.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr qint64 kAreaOffset = 0x810000 - 0x800000;

QStringList deviceRows(TfrmMain& form) {
    QStringList rows;
    const QAbstractItemModel* items = form.lvKVFS->model();
    for (int row = 0; row < items->rowCount(); ++row)
        rows << items->index(row, 0).data().toString() + QLatin1Char('|') + items->index(row, 1).data().toString() +
                    QLatin1Char('|') + items->index(row, 2).data().toString();
    return rows;
}

// The names in the directory of the volume in the flash image.
QStringList namesInImage(const QString& image) {
    QFile file(image);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(kAreaOffset)) return {QStringLiteral("(unreadable)")};
    const QByteArray bytes = file.read(sizeof(kippo::KvfsMasterBlock));
    kippo::KvfsMasterBlock block;
    std::memcpy(&block, bytes.constData(), std::min<size_t>(sizeof block, static_cast<size_t>(bytes.size())));
    QStringList names;
    for (const kippo::KvfsDirEntry& entry : block.directory)
        if (entry.inUse())
            names << QString::fromLatin1(reinterpret_cast<const char*>(entry.name), static_cast<qsizetype>(entry.nameLength()));
    return names;
}

bool selectRow(StyledListView* list, const QString& name, int column) {
    const QModelIndex root = list->currentView()->rootIndex();
    for (int tries = 0; tries < 500; ++tries) {
        for (int row = 0; row < list->model()->rowCount(root); ++row) {
            const QModelIndex item = list->model()->index(row, column, root);
            if (item.data().toString() == name) {
                list->selectionModel()->clearSelection();
                list->selectionModel()->select(item.siblingAtColumn(0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
                return true;
            }
        }
        QTest::qWait(10);
    }
    return false;
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A limit on the size of the files this process writes, while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
};

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
    // The test's folders: the device's runtime folder, two PC folders and
    // the flash image.
    std::unique_ptr<QTemporaryDir> folder;
    QString runtime, outbox, inbox, image;
    std::unique_ptr<kippotest::Child> emulator;

    // The window on a PC folder, connected to the device.
    static bool openConnected(std::unique_ptr<TfrmMain>& form, const QString& pcFolder) {
        form = std::make_unique<TfrmMain>();
        form->stvDirs->setPath(pcFolder);
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get())) return false;
        QTest::mouseClick(form->spbConnect, Qt::LeftButton);
        return true;
    }

    void stopDevice() {
        emulator->signal(SIGTERM);
        QCOMPARE(emulator->wait(), 0);
    }

private slots:
    // kippoemu on a new flash image with the sample files.
    void init() {
        folder = std::make_unique<QTemporaryDir>();
        QVERIFY(folder->isValid());
        runtime = folder->filePath(QStringLiteral("run"));
        outbox = folder->filePath(QStringLiteral("outbox"));
        inbox = folder->filePath(QStringLiteral("inbox"));
        image = folder->filePath(QStringLiteral("flash.img"));
        for (const QString& path : {runtime, outbox, inbox}) QVERIFY(QDir().mkpath(path));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        emulator = std::make_unique<kippotest::Child>(
            std::vector<std::string>{KIPPOEMU_PATH, "--samples", "--image", image.toStdString()}, runtime.toStdString());
        QVERIFY(QString::fromStdString(emulator->errorLine()).contains(QLatin1String("sample files")));
        QVERIFY(QString::fromStdString(emulator->errorLine()).contains(QLatin1String("published")));
    }
    void cleanup() {
        emulator.reset();
        folder.reset();
    }

    void copyThereAndBackAndDelete() {

        QByteArray payload;
        for (int i = 0; i < 10'000; ++i) payload.append(static_cast<char>(i * 31 + i / 256));
        {
            QFile file(outbox + QStringLiteral("/trip.dat"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(payload);
        }

        std::unique_ptr<TfrmMain> form;
        QVERIFY(openConnected(form, outbox));
        // The samples: programs under their titles, the other files under
        // their names.
        const QStringList samples = deviceRows(*form);
        QCOMPARE(samples.size(), 7);
        QCOMPARE(samples.at(0), QStringLiteral("ブロックおとし|blocks.zyb|98304"));
        QCOMPARE(samples.at(1), QStringLiteral("ほしぞら迷路|maze.zyb|65536"));
        QCOMPARE(samples.at(6), QStringLiteral("readme.txt|readme.txt|41"));
        QVERIFY(form->stbKVFS->panelText(1).endsWith(QStringLiteral(" バイトの空き")));

        QVERIFY(selectRow(form->slvFiles, QStringLiteral("trip.dat"), 0));
        QTest::mouseClick(form->btnDownload, Qt::LeftButton);
        QVERIFY(deviceRows(*form).contains(QStringLiteral("trip.dat|trip.dat|10000")));
        QVERIFY(namesInImage(image).contains(QStringLiteral("trip.dat")));

        form->stvDirs->setPath(inbox);
        QVERIFY(selectRow(form->lvKVFS, QStringLiteral("trip.dat"), 1));
        QTest::mouseClick(form->btnUpload, Qt::LeftButton);
        QCOMPARE(contents(inbox + QStringLiteral("/trip.dat")), payload);

        QVERIFY(selectRow(form->lvKVFS, QStringLiteral("trip.dat"), 1));
        QTest::mouseClick(form->btnDelete, Qt::LeftButton);
        QCOMPARE(deviceRows(*form), samples);
        QVERIFY(!namesInImage(image).contains(QStringLiteral("trip.dat")));
        QCOMPARE(namesInImage(image).size(), 7);

        form.reset();
        stopDevice();
    }

    // Under a file-size limit (ulimit -f) a copy to the PC that passes it
    // fails its write instead of ending the program: the PC file keeps the
    // bytes that fitted, and the window goes on.
    void copyToThePcPastAFileSizeLimit() {
        setUpApplication(*qApp);
        std::unique_ptr<TfrmMain> form;
        QVERIFY(openConnected(form, inbox));
        const QStringList samples = deviceRows(*form);
        QVERIFY(samples.contains(QStringLiteral("ブロックおとし|blocks.zyb|98304")));
        const QString copy = inbox + QStringLiteral("/blocks.zyb");
        {
            const FileSizeLimit limit(40'000);
            QVERIFY(selectRow(form->lvKVFS, QStringLiteral("blocks.zyb"), 1));
            QTest::mouseClick(form->btnUpload, Qt::LeftButton);
        }
        const QByteArray cut = contents(copy);
        QCOMPARE(cut.size(), 40'000);
        QCOMPARE(deviceRows(*form), samples);
        // Without the limit the same copy is whole, and begins with what
        // the cut one kept.
        QVERIFY(selectRow(form->lvKVFS, QStringLiteral("blocks.zyb"), 1));
        QTest::mouseClick(form->btnUpload, Qt::LeftButton);
        const QByteArray whole = contents(copy);
        QCOMPARE(whole.size(), 98'304);
        QCOMPARE(whole.left(cut.size()), cut);

        form.reset();
        stopDevice();
    }
};

QTEST_MAIN(EndToEndTest)
#include "end_to_end_test.moc"
