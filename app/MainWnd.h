// Tobrik's one window: the PC's folder tree and file list next to the
// KIPPO's file list, with the connect button, the tool bar, the usage gauge,
// the status bar, the image lists and the popup menus.
#ifndef TOBRIK_MAINWND_H
#define TOBRIK_MAINWND_H

#include "DeviceProgram.h"
#include "controls/FourBitBitmap.h"
#include "controls/ImageList.h"
#include "controls/StyledListView.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>

class CoolBar;
class PanelStatusBar;
class QAction;
class QActionGroup;
class QMenu;
class QProgressBar;
class QSplitter;
class QToolBar;
class QToolButton;
class ShellTreeView;
class TZoShellListView;

class TfrmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Reads a device program's header through the library: sets title to its
    // title (empty when it has none) and returns its icon, or none. It uses
    // nothing of the window; it is defined with the header's reader.
    static std::optional<FourBitBitmap> ReadProgramInfo(const QByteArray& name, QString& title);

    // The role of a device list item's file-name column that holds the name
    // as the device listed it, in its own bytes.
    static constexpr int DeviceNameRole = Qt::UserRole + 2;

    // The window's components, named for their kind and role.
    QSplitter* splVertical;
    ShellTreeView* stvDirs;
    QWidget* pnlContainer;
    QSplitter* splHorizontal;
    TZoShellListView* slvFiles;
    QWidget* pnlKVFS;
    CoolBar* cbrKVFS;
    QWidget* pnlConnection;
    QToolButton* spbConnect;
    QToolBar* tbrTools;
    QToolButton* btnDownload;
    QToolButton* btnUpload;
    QToolButton* btnDelete;
    QWidget* ToolButton4;
    QToolButton* btnRefresh;
    QProgressBar* pbFreeArea;
    StyledListView* lvKVFS;
    PanelStatusBar* stbKVFS;

    ImageList* imlKVFS;
    ImageList* imlKVFSSmall;
    ImageList* imlKVFSDefault;
    ImageList* imlToolbar;

    QMenu* pmnuKVFSItem;
    QAction* mnuUploadToPC;
    QAction* N1;
    QAction* mnuDeleteKVFSItem;

    QMenu* pmnuKVFS;
    QMenu* mnuKVFSStyle;
    QActionGroup* kvfsStyleGroup;
    QAction* mnuKVFSStyleLargeIcon;
    QAction* mnuKVFSStyleSmallIcon;
    QAction* mnuKVFSStyleList;
    QAction* mnuKVFSStyleDetail;
    QAction* N2;
    QAction* mnuRefreshKVFS;

    QMenu* pmnuPC;
    QMenu* mnuPCStyle;
    QActionGroup* pcStyleGroup;
    QAction* mnuPCStyleLargeIcon;
    QAction* mnuPCStyleSmallIcon;
    QAction* mnuPCStyleList;
    QAction* mnuPCStyleDetail;
    QAction* N3;
    QAction* mnuPCRefresh;

    QMenu* pmnuPCItems;
    QAction* mnuDownloadToKIPPO;
    QAction* N4;
    QAction* mnuExecuteSRF;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Handlers of the components' events, wired when the window is made.
    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void mnuPCStyleLargeIconClick(QObject* Sender);
    void mnuPCStyleSmallIconClick(QObject* Sender);
    void mnuPCStyleListClick(QObject* Sender);
    void mnuPCStyleDetailClick(QObject* Sender);
    void mnuKVFSStyleLargeIconClick(QObject* Sender);
    void mnuKVFSStyleSmallIconClick(QObject* Sender);
    void mnuKVFSStyleListClick(QObject* Sender);
    void mnuKVFSStyleDetailClick(QObject* Sender);
    void mnuPCRefreshClick(QObject* Sender);
    void spbConnectClick(QObject* Sender);
    void btnRefreshClick(QObject* Sender);
    void mnuRefreshKVFSClick(QObject* Sender);
    void btnDownloadClick(QObject* Sender);
    void mnuDownloadToKIPPOClick(QObject* Sender);
    void lvKVFSDragDrop(QObject* Sender, QObject* Source, int X, int Y);
    void btnUploadClick(QObject* Sender);
    void mnuUploadToPCClick(QObject* Sender);
    void slvFilesDragDrop(QObject* Sender, QObject* Source, int X, int Y);
    void btnDeleteClick(QObject* Sender);
    void mnuDeleteKVFSItemClick(QObject* Sender);
    void lvKVFSContextPopup(QObject* Sender, QPoint MousePos, bool& Handled);
    void slvFilesContextPopup(QObject* Sender, QPoint MousePos, bool& Handled);
    void slvFilesDragOver(QObject* Sender, QObject* Source, int X, int Y, TDragState State, bool& Accept);
    void stvDirsDragOver(QObject* Sender, QObject* Source, int X, int Y, TDragState State, bool& Accept);
    void lvKVFSDragOver(QObject* Sender, QObject* Source, int X, int Y, TDragState State, bool& Accept);

    // The device side: connecting, the listing, and the transfers, run by
    // the handlers.
    void Connect();
    void Disconnect();
    void EnableDeviceControls(bool Enabled);
    void RefreshKVFSView();
    // A device file's icon in both image lists, large and small.
    struct ListedIcon {
        ImageList::Entry large;
        ImageList::Entry small;
    };
    // Program icons by their pixels.
    using ProgramIcons = QHash<QByteArray, ListedIcon>;
    // Adds a device file's icon to both image lists and returns its index;
    // a program's title goes into title. A program's icon whose pixels the
    // listing before showed is taken from earlier.
    int AddKVFSIcon(const QByteArray& deviceName, QString& title, ProgramIcons& earlier);
    void UpdateCapacity();
    void DownloadSelectedFiles();
    void UploadSelectedFiles();
    void DeleteSelectedFiles();

    // Building the window.
    void createImageLists();
    void createMenus();
    void createControls();
    void wireEvents();

    bool outerSizeSet_ = false;
    // Each default icon as the two lists of device files keep it, made the
    // first time it is listed.
    std::array<ListedIcon, 6> defaultIcons_;
    // The icons of the programs of the last listing: the next one makes an
    // icon's images only for pixels that no program of this one had.
    ProgramIcons programIcons_;
};

#endif
