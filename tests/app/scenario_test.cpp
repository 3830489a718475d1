// Tobrik in a user's hands: a virtual X server with a window manager, the
// virtual KIPPO and Tobrik each a program of its own, and a hand made of
// XTest events. The hand connects, changes the view style of both lists,
// drags a file each way (the one onto the KIPPO entering its list over the
// icons first), picks another folder in the tree, presses download with
// nothing selected there and closes the window. What counts is what ends up
// in the PC folders and in the KIPPO's flash image.
//
// Where things are is read from screenshots: the lists are the white areas
// of the window, their items what is drawn on the white, the tree's folder
// the highlighted row, the buttons the ink of their caption and icon.
#include "kvfs_volume.h"
#include "sample_files.h"
#include "virtual_kippo.h"

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kippotest::Bytes;
using kippotest::FlashCopy;

// The whole scenario ends within this, whatever hangs; CTest's time-out is
// longer, so the processes are stopped here and not left behind.
constexpr unsigned kScenarioSeconds = 150;
// How long one step may take to show its result.
constexpr auto kStepTime = 15s;
// A list takes in a change in steps (a new file's row, its place in the
// order, its icon), each soon after the one before: it has settled when it
// shows the same for this long.
constexpr auto kSteadyTime = 200ms;

// ---- processes ----

// Every process started, for the watchdog.
pid_t startedPids[8];
volatile sig_atomic_t startedCount = 0;

extern "C" void scenarioOverrun(int) {
    for (sig_atomic_t i = 0; i < startedCount; ++i)
        if (startedPids[i] > 0) ::kill(startedPids[i], SIGKILL);
    static const char message[] = "scenario_test: out of time, every process stopped\n";
    [[maybe_unused]] const ssize_t written = ::write(2, message, sizeof message - 1);
    ::_exit(3);
}

// A program of its own, with its output in a log file. It dies with the
// test (also when the test is killed) and is killed when it goes out of
// scope.
class Program {
public:
    // `extraFd`, when given, is the child's file descriptor 3.
    Program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const fs::path& log, int extraFd = -1) {
        std::vector<std::string> argumentCopy = arguments, environmentCopy = environment;
        std::vector<char*> argv, envp;
        for (auto& argument : argumentCopy) argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (auto& entry : environmentCopy) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (output < 0) std::abort();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(output, 1);
            ::dup2(output, 2);
            if (extraFd == 3) ::fcntl(3, F_SETFD, 0);
            else if (extraFd >= 0) ::dup2(extraFd, 3);
            const int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, 0);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(output);
        if (startedCount < static_cast<sig_atomic_t>(std::size(startedPids))) {
            startedPids[startedCount] = pid_;
            startedCount = startedCount + 1;
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        if (running()) stop(SIGKILL, 5s);
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode(status);
        return !status_;
    }
    // Waits for the end: the exit status, or 128 + the signal that ended it;
    // none when it still runs after `time`.
    std::optional<int> waitForExit(Clock::duration time) {
        const auto deadline = Clock::now() + time;
        while (running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return status_;
    }
    // Sends `signal` and waits; kills it when it does not end in time.
    int stop(int signal, Clock::duration time) {
        if (!running()) return *status_;
        ::kill(pid_, signal);
        if (const auto status = waitForExit(time)) return *status;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = decode(status);
        return 128 + SIGKILL;
    }

private:
    static int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The environment of the test's programs: the test's own, without anything
// that leads to the user's session, plus `own`.
std::vector<std::string> environmentWith(const std::vector<std::string>& own) {
    static const char* const dropped[] = {"DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=",
                                          "SESSION_MANAGER=", "HOME=", "XDG_", "QT_", "DESKTOP_SESSION="};
    std::vector<std::string> environment = own;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (std::none_of(std::begin(dropped), std::end(dropped),
                         [&](const char* prefix) { return text.rfind(prefix, 0) == 0; }))
            environment.push_back(text);
    }
    return environment;
}

bool waitFor(const std::function<bool()>& condition, Clock::duration time = kStepTime) {
    const auto deadline = Clock::now() + time;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::string readText(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

Bytes readBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
}

// ---- the X server ----

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// One connection to the X server: its screen, the windows on it, and the
// hand that moves the pointer, presses buttons and keys.
class XScreen {
public:
    explicit XScreen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) return;
        XSetErrorHandler(ignoreErrors);
        root_ = DefaultRootWindow(display_);
        // Answers to pings come to the root window.
        XSelectInput(display_, root_, StructureNotifyMask);
    }
    ~XScreen() {
        if (display_) XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }
    int xtest() const {
        int event = 0, error = 0, major = 0, minor = 0;
        return XTestQueryExtension(display_, &event, &error, &major, &minor);
    }

    bool windowManagerRuns() { return cardinals(root_, "_NET_SUPPORTING_WM_CHECK").size() == 1; }

    // Whether the window manager frames a window mapped now: one of the
    // test's own, mapped again until the window manager takes it into a
    // frame, then destroyed. A window manager that has just taken the screen
    // can still drop a window mapped while it was starting, which then never
    // shows; a program's window is mapped only once this holds.
    bool framesNewWindows(Clock::duration time = kStepTime) {
        const Window probe = XCreateSimpleWindow(display_, root_, 0, 0, 10, 10, 0, 0, 0);
        XSelectInput(display_, probe, StructureNotifyMask);
        const auto deadline = Clock::now() + time;
        bool framed = false;
        while (!framed && Clock::now() < deadline) {
            XUnmapWindow(display_, probe);
            XMapWindow(display_, probe);
            XFlush(display_);
            // The frame is seen as the window's new parent; a map that
            // the window manager let through or dropped is mapped again.
            XEvent event{};
            framed = nextEventOf(probe, ReparentNotify, std::min<Clock::duration>(500ms, deadline - Clock::now()), event) &&
                     event.xreparent.parent != root_;
        }
        XDestroyWindow(display_, probe);
        XSync(display_, False);
        return framed;
    }

    // The top-level window of the process `pid` that the window manager
    // manages, once it is on the screen.
    Window clientOf(pid_t pid) {
        for (unsigned long window : cardinals(root_, "_NET_CLIENT_LIST")) {
            const auto pids = cardinals(window, "_NET_WM_PID");
            XWindowAttributes attributes{};
            if (pids.size() == 1 && static_cast<pid_t>(pids[0]) == pid &&
                XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable)
                return window;
        }
        return 0;
    }
    // The window's client area in screen coordinates.
    QRect rectOf(Window window) {
        XWindowAttributes attributes{};
        int x = 0, y = 0;
        Window child = 0;
        if (!XGetWindowAttributes(display_, window, &attributes) ||
            !XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child))
            return {};
        return QRect(x, y, attributes.width, attributes.height);
    }
    // Pop-up windows on the screen (menus), of any program.
    int popupCount() {
        Window rootReturn = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        int popups = 0;
        if (!XQueryTree(display_, root_, &rootReturn, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.override_redirect &&
                attributes.map_state == IsViewable && attributes.width > 8 && attributes.height > 8)
                ++popups;
        }
        if (children) XFree(children);
        return popups;
    }

    // What the screen shows in `rect`.
    QImage grab(const QRect& rect) {
        XImage* image = XGetImage(display_, root_, rect.x(), rect.y(), static_cast<unsigned>(rect.width()),
                                  static_cast<unsigned>(rect.height()), AllPlanes, ZPixmap);
        if (!image) return {};
        QImage picture(rect.size(), QImage::Format_RGB32);
        if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
            image->green_mask == 0xFF00 && image->blue_mask == 0xFF) {
            // The server's pixels are already the picture's: copied row by row.
            for (int y = 0; y < rect.height(); ++y) {
                auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
                const auto* from = reinterpret_cast<const uint32_t*>(image->data + y * image->bytes_per_line);
                for (int x = 0; x < rect.width(); ++x) row[x] = 0xFF000000u | from[x];
            }
            XDestroyImage(image);
            return picture;
        }
        const auto channel = [](unsigned long pixel, unsigned long mask) {
            int shift = 0;
            while (mask && !(mask & 1)) {
                mask >>= 1;
                ++shift;
            }
            return static_cast<int>((pixel >> shift & mask) * 255 / (mask ? mask : 1));
        };
        for (int y = 0; y < rect.height(); ++y)
            for (int x = 0; x < rect.width(); ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                picture.setPixel(x, y, qRgb(channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                                            channel(pixel, image->blue_mask)));
            }
        XDestroyImage(image);
        return picture;
    }

    void moveTo(QPoint point) {
        XTestFakeMotionEvent(display_, -1, point.x(), point.y(), 0);
        XSync(display_, False);
    }
    void button(unsigned number, bool down) {
        XTestFakeButtonEvent(display_, number, down ? True : False, 0);
        XSync(display_, False);
    }
    void click(QPoint point, unsigned number = 1) {
        moveTo(point);
        button(number, true);
        button(number, false);
    }
    // Presses the key with the modifiers held, and lets them all go.
    void key(KeySym symbol, const std::vector<KeySym>& modifiers = {}) {
        for (KeySym modifier : modifiers) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, modifier), True, 0);
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
            XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *it), False, 0);
        XSync(display_, False);
    }

    // Waits until the program of `window` has taken in every event the
    // server sent it so far: a program answers the window manager's ping
    // (_NET_WM_PING) in turn with its other events, so the pointer's moves
    // before it have reached the program, each on its own.
    bool ping(Window window, Clock::duration time = kStepTime) {
        const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
        const Atom netWmPing = XInternAtom(display_, "_NET_WM_PING", False);
        // Numbered apart from the window manager's pings, whose answers
        // come to the root window too.
        const long serial = 0x50000000L + ++pings_;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(netWmPing);
        event.xclient.data.l[1] = serial;
        event.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
        const auto deadline = Clock::now() + time;
        for (;;) {
            while (XPending(display_)) {
                XEvent answer{};
                XNextEvent(display_, &answer);
                if (answer.type == ClientMessage && answer.xclient.message_type == protocols &&
                    answer.xclient.format == 32 && answer.xclient.data.l[0] == static_cast<long>(netWmPing) &&
                    answer.xclient.data.l[1] == serial)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&connection, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
    }

private:
    // Waits for an event of `type` on `window`, passing over the others.
    bool nextEventOf(Window window, int type, Clock::duration time, XEvent& event) {
        const auto deadline = Clock::now() + time;
        for (;;) {
            if (XCheckTypedWindowEvent(display_, window, type, &event)) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&connection, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
    }

    std::vector<unsigned long> cardinals(Window window, const char* property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        const Atom atom = XInternAtom(display_, property, False);
        if (XGetWindowProperty(display_, window, atom, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 32) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        if (data) XFree(data);
        return values;
    }

    Display* display_ = nullptr;
    Window root_ = 0;
    long pings_ = 0;
};

// ---- reading the window from a picture ----

constexpr QRgb kWhite = 0xFFFFFFFF;

bool isWhite(const QImage& image, int x, int y) { return image.pixel(x, y) == kWhite; }

// The white area around `seed` (a list's empty background), as the
// rectangle around everything white connected to it.
QRect whiteAreaAt(const QImage& image, QPoint seed) {
    if (!image.rect().contains(seed) || !isWhite(image, seed.x(), seed.y())) return {};
    std::vector<uint8_t> seen(static_cast<size_t>(image.width() * image.height()));
    std::vector<QPoint> todo{seed};
    QRect area(seed, seed);
    seen[static_cast<size_t>(seed.y() * image.width() + seed.x())] = 1;
    while (!todo.empty()) {
        const QPoint point = todo.back();
        todo.pop_back();
        area |= QRect(point, point);
        for (const QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
            const QPoint next = point + step;
            if (!image.rect().contains(next)) continue;
            uint8_t& mark = seen[static_cast<size_t>(next.y() * image.width() + next.x())];
            if (mark || !isWhite(image, next.x(), next.y())) continue;
            mark = 1;
            todo.push_back(next);
        }
    }
    return area;
}

// The white areas that a column of the window crosses, top to bottom, of
// at least 40 pixels in it: the lists' backgrounds.
std::vector<QRect> listAreas(const QImage& image, int x) {
    std::vector<QRect> areas;
    for (int y = 0; y < image.height(); ++y) {
        int run = 0;
        while (y + run < image.height() && isWhite(image, x, y + run)) ++run;
        if (run >= 40) areas.push_back(whiteAreaAt(image, QPoint(x, y + run / 2)));
        y += run;
    }
    return areas;
}

// The items drawn on a list's white area, in reading order: groups of ink
// no more than `gapX` pixels apart along a row and `gapY` along a column
// (an item's icon and its caption are one group).
std::vector<QRect> itemsIn(const QImage& image, const QRect& area, int gapX, int gapY) {
    const QRect inner = area.adjusted(1, 1, -1, -1);
    std::vector<QRect> items;
    std::vector<uint8_t> seen(static_cast<size_t>(image.width() * image.height()));
    auto index = [&](QPoint point) { return static_cast<size_t>(point.y() * image.width() + point.x()); };
    for (int y = inner.top(); y <= inner.bottom(); ++y)
        for (int x = inner.left(); x <= inner.right(); ++x) {
            const QPoint start(x, y);
            if (seen[index(start)] || isWhite(image, x, y)) continue;
            QRect box(start, start);
            std::vector<QPoint> todo{start};
            seen[index(start)] = 1;
            while (!todo.empty()) {
                const QPoint point = todo.back();
                todo.pop_back();
                box |= QRect(point, point);
                for (int dy = -gapY; dy <= gapY; ++dy)
                    for (int dx = -gapX; dx <= gapX; ++dx) {
                        const QPoint next = point + QPoint(dx, dy);
                        if (!inner.contains(next) || seen[index(next)] || isWhite(image, next.x(), next.y()))
                            continue;
                        seen[index(next)] = 1;
                        todo.push_back(next);
                    }
            }
            items.push_back(box);
        }
    // Rows first (items whose heights overlap share a row), then left to right.
    std::sort(items.begin(), items.end(), [](const QRect& a, const QRect& b) {
        const bool sameRow = a.top() <= b.bottom() && b.top() <= a.bottom();
        return sameRow ? a.left() < b.left() : a.top() < b.top();
    });
    return items;
}

// Large icons: the caption under the icon, items far apart. The list
// style: the icon next to the caption, rows close together.
std::vector<QRect> iconItems(const QImage& image, const QRect& area) { return itemsIn(image, area, 6, 14); }
std::vector<QRect> rowItems(const QImage& image, const QRect& area) { return itemsIn(image, area, 10, 2); }

// A point of the area at least `margin` pixels away from every item.
std::optional<QPoint> emptySpotIn(const QRect& area, const std::vector<QRect>& items, int margin = 24) {
    for (int y = area.bottom() - margin; y >= area.top() + margin; y -= 8)
        for (int x = area.right() - margin; x >= area.left() + margin; x -= 8) {
            const QPoint point(x, y);
            if (std::none_of(items.begin(), items.end(), [&](const QRect& item) {
                    return item.adjusted(-margin, -margin, margin, margin).contains(point);
                }))
                return point;
        }
    return std::nullopt;
}

// The box around the pixels of `region` that `ink` takes, leftmost group
// first: pixels no more than `gap` apart along the row are one group.
std::optional<QRect> leftmostInk(const QImage& image, const QRect& region, const std::function<bool(QColor)>& ink,
                                 int gap = 6) {
    std::optional<QRect> box;
    for (int x = region.left(); x <= region.right(); ++x) {
        bool column = false;
        for (int y = region.top(); y <= region.bottom(); ++y)
            if (image.rect().contains(x, y) && ink(QColor(image.pixel(x, y)))) {
                column = true;
                box = box ? (*box | QRect(x, y, 1, 1)) : QRect(x, y, 1, 1);
            }
        if (!column && box && x - box->right() > gap) break;
    }
    return box;
}

bool isCaptionInk(QColor c) { return c.red() < 90 && c.green() < 90 && c.blue() < 90; }
bool isArrowInk(QColor c) { return c.blue() > 100 && c.red() < 70 && c.green() < 70; }
bool isHighlight(QColor c) { return c.blue() - c.red() > 80 && c.blue() > 150; }

// The tree's highlighted row: the band of rows mostly in the highlight's
// colour between the window's left edge and `limit`.
std::optional<QRect> highlightedRow(const QImage& image, int limit) {
    auto highlighted = [&](int y) {
        int count = 0;
        for (int x = 0; x < limit; ++x) count += isHighlight(QColor(image.pixel(x, y)));
        return count * 2 > limit;
    };
    for (int y = 0; y < image.height(); ++y) {
        if (!highlighted(y)) continue;
        int bottom = y;
        while (bottom + 1 < image.height() && highlighted(bottom + 1)) ++bottom;
        int left = 0, right = limit - 1;
        while (left < right && !isHighlight(QColor(image.pixel(left, y)))) ++left;
        while (right > left && !isHighlight(QColor(image.pixel(right, y)))) --right;
        return QRect(QPoint(left, y), QPoint(right, bottom));
    }
    return std::nullopt;
}

// ---- the scenario ----

class Scenario : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGALRM, scenarioOverrun);
        ::alarm(kScenarioSeconds);
        root = takeSlot(slotLock);
        emptyFolder(root);
        for (const char* folder : {"home/Desktop/inbox", "data", "config", "cache"}) fs::create_directories(root / folder);
        // The runtime folder holds the KIPPO's socket, whose path must be
        // short: it lives under /tmp.
        std::string runtimePattern = "/tmp/kippo-scenario-XXXXXX";
        ASSERT_NE(::mkdtemp(runtimePattern.data()), nullptr);
        runtime = runtimePattern;
        desktop = root / "home/Desktop";
        inbox = desktop / "inbox";
    }
    void TearDown() override {
        ::alarm(0);
        // Every program ends before its slot is emptied and let go.
        x.reset();
        tobrik.reset();
        emulator.reset();
        windowManager.reset();
        server.reset();
        std::error_code ignored;
        if (!runtime.empty()) fs::remove_all(runtime, ignored);
        if (HasFailure()) {
            for (size_t i = 0; i < shots.size(); ++i)
                shots[i].second.save(
                    QString::fromStdString((root / (std::to_string(i + 1) + "-" + shots[i].first + ".png")).string()));
            // Moved out of the slot, which the next run empties.
            fs::create_directories(SCENARIO_FAILURES);
            std::string pattern = std::string(SCENARIO_FAILURES) + "/run-XXXXXX";
            if (::mkdtemp(pattern.data()))
                for (const auto& entry : fs::directory_iterator(root, ignored))
                    fs::rename(entry.path(), fs::path(pattern) / entry.path().filename(), ignored);
            std::printf("scenario_test: screenshots and logs kept in %s\n", pattern.c_str());
        }
        emptyFolder(root);
        ::close(slotLock);
    }

    // The runs' folders are slots that stay: the folders above a run's own
    // in Tobrik's tree must not change while it runs, or the rows move under
    // the hand, as they would with a folder of another run made or removed
    // beside it. A run takes a free slot by its lock file, and waits for one
    // when all are taken.
    static fs::path takeSlot(int& lock) {
        const fs::path slotFolder = SCENARIO_ROOT;
        const auto slot = [&](int number) { return slotFolder / ("slot-" + std::to_string(number)); };
        // Made with the build tree; all at once should they be missing.
        for (int number = 0; number < SCENARIO_SLOTS; ++number) fs::create_directories(slot(number));
        for (int attempt = 0; attempt <= SCENARIO_SLOTS; ++attempt) {
            // Each slot once without waiting, then one of them with.
            const int number = attempt < SCENARIO_SLOTS ? attempt : ::getpid() % SCENARIO_SLOTS;
            lock = ::open((slot(number).string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0) continue;
            if (::flock(lock, attempt < SCENARIO_SLOTS ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return slot(number);
            ::close(lock);
        }
        ADD_FAILURE() << "no slot for the run in " << slotFolder;
        std::abort();
    }
    static void emptyFolder(const fs::path& folder) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored)) fs::remove_all(entry.path(), ignored);
    }

    // Keeps what the window shows, for whoever reads a failure: the
    // pictures are saved in the same folder as the logs when the scenario fails.
    QImage shot(const char* name) {
        QImage picture = x->grab(x->rectOf(window));
        shots.emplace_back(name, picture);
        return picture;
    }
    QImage now() { return x->grab(x->rectOf(window)); }
    QPoint onScreen(QPoint point) { return x->rectOf(window).topLeft() + point; }

    // Whether the window has shown `picture` for a while: seen unchanged at
    // every look over the last kSteadyTime.
    bool steady(const QImage& picture) {
        const auto at = Clock::now();
        if (picture != steadyPicture) {
            steadyPicture = picture;
            steadySince = at;
        }
        return at - steadySince >= kSteadyTime;
    }

    // The two lists' white areas: the PC list, and once it is enabled the
    // device list below it.
    std::vector<QRect> lists(const QImage& image) { return listAreas(image, image.width() - 30); }

    // Opens the list's menu over its empty space and picks a view style
    // in its 表示 submenu by the items' access keys. A click on empty space
    // first clears the list's selection, or the menu would be the items'.
    bool chooseViewStyle(QPoint emptySpot, KeySym style) {
        x->click(onScreen(emptySpot));
        x->click(onScreen(emptySpot), 3);
        if (!waitFor([&] { return x->popupCount() == 1; })) return false;
        x->key(XK_v);
        if (!waitFor([&] { return x->popupCount() == 2; })) return false;
        x->key(style);
        return waitFor([&] { return x->popupCount() == 0; });
    }

    // A point the hand passes: reached in small steps, so every list on the
    // way sees the pointer pass, or in one leap, as a quick hand jumps.
    struct Stop {
        QPoint at;
        bool leap = false;
    };

    // The hand: presses on `from`, moves through `via` with the button held,
    // and lets go at the last point. Tobrik takes in each move before the
    // hand makes the next, however busy the machine, so none of them is
    // merged into a later one. A Tobrik that stops answering is let go.
    void drag(QPoint from, const std::vector<Stop>& via) {
        const QPoint origin = onScreen({});
        const auto moveTo = [&](QPoint point) {
            x->moveTo(origin + point);
            return x->ping(window);
        };
        const auto release = [&] { x->button(1, false); };
        if (!moveTo(from)) return;
        x->button(1, true);
        if (!x->ping(window)) return release();
        QPoint at = from;
        for (const auto& [to, leap] : via) {
            const int steps = leap ? 1 : std::max(4, (std::abs(to.x() - at.x()) + std::abs(to.y() - at.y())) / 6);
            for (int step = 1; step <= steps; ++step)
                if (!moveTo(at + (to - at) * step / steps)) return release();
            // A short rest at each point, with the small moves of a hand.
            for (int wiggle = 0; wiggle < 6; ++wiggle)
                if (!moveTo(to + QPoint(wiggle % 2, 0))) return release();
            at = to;
        }
        release();
    }

    // Until the result shows, or the time of a step is up; then what the
    // window showed is kept.
    bool until(const char* what, const std::function<bool()>& condition) {
        if (waitFor(condition)) return true;
        if (window) shot(what);
        return false;
    }

    fs::path root, runtime, desktop, inbox;
    int slotLock = -1;
    // Stopped in the reverse order: the connection to the X server first,
    // the X server last.
    std::optional<Program> server, windowManager, emulator, tobrik;
    std::optional<XScreen> x;
    Window window = 0;
    std::vector<std::pair<std::string, QImage>> shots;
    QImage steadyPicture;
    Clock::time_point steadySince;
};

TEST_F(Scenario, ConnectRestyleDragBothWaysChangeFolderAndClose) {
    const Bytes carry = kippotest::patternBytes(9000, 11);
    const Bytes left = kippotest::patternBytes(700, 12);
    const Bytes other = kippotest::patternBytes(300, 13);
    writeBytes(desktop / "carry.dat", carry);
    writeBytes(desktop / "left.dat", left);
    writeBytes(inbox / "other.dat", other);
    const fs::path image = root / "flash.img";

    // The X server picks a free display and says which.
    int displayPipe[2];
    ASSERT_EQ(::pipe2(displayPipe, O_CLOEXEC), 0);
    server.emplace(std::vector<std::string>{XVFB_PATH, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                   environmentWith({}), root / "xvfb.log", displayPipe[1]);
    ::close(displayPipe[1]);
    std::string number;
    for (char c; ::read(displayPipe[0], &c, 1) == 1 && c != '\n';) number += c;
    ::close(displayPipe[0]);
    ASSERT_FALSE(number.empty()) << readText(root / "xvfb.log");
    const std::string display = ":" + number;
    x.emplace(display);
    ASSERT_TRUE(x->open()) << display;
    ASSERT_TRUE(x->xtest());

    const std::vector<std::string> session = {
        "DISPLAY=" + display,
        "HOME=" + (root / "home").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
    };
    windowManager.emplace(std::vector<std::string>{OPENBOX_PATH, "--sm-disable"}, environmentWith(session), root / "openbox.log");
    ASSERT_TRUE(waitFor([&] { return x->windowManagerRuns(); })) << readText(root / "openbox.log");
    ASSERT_TRUE(x->framesNewWindows()) << "openbox does not frame a new window\n" << readText(root / "openbox.log");

    emulator.emplace(std::vector<std::string>{KIPPOEMU_PATH, "--samples", "--image", image.string()}, environmentWith(session),
                     root / "kippoemu.log");
    ASSERT_TRUE(waitFor([&] { return readText(root / "kippoemu.log").find("published") != std::string::npos; }))
        << readText(root / "kippoemu.log");

    std::vector<std::string> tobrikSession = session;
    tobrikSession.push_back("QT_QPA_PLATFORM=xcb");
    tobrik.emplace(std::vector<std::string>{TOBRIK_PATH}, environmentWith(tobrikSession), root / "tobrik.log");

    // The window opens on the desktop folder with its two files.
    QRect pcList;
    ASSERT_TRUE(until("opening", [&] {
        window = x->clientOf(tobrik->pid());
        if (!window) return false;
        const QImage picture = now();
        const auto areas = lists(picture);
        if (areas.empty()) return false;
        pcList = areas.front();
        return rowItems(picture, pcList).size() == 2 && highlightedRow(picture, pcList.left() - 20);
    })) << (window ? "Tobrik's window does not show the desktop folder\n" : "no window of Tobrik's on the screen\n")
        << readText(root / "tobrik.log");
    QImage picture = shot("opened");

    // 接続: the caption's ink at the left of the cool bar under the PC list.
    const QRect coolBar(pcList.left(), pcList.bottom() + 2, 120, 30);
    const auto connect = leftmostInk(picture, coolBar, isCaptionInk);
    ASSERT_TRUE(connect) << "no 接続 button below the PC list";
    x->click(onScreen(connect->center()));
    QRect deviceList;
    ASSERT_TRUE(until("connecting", [&] {
        const QImage p = now();
        const auto areas = lists(p);
        if (areas.size() < 2) return false;
        deviceList = areas[1];
        return iconItems(p, deviceList).size() == kippoemu::sampleFiles().size();
    })) << "the device list shows no sample files after 接続";
    picture = shot("connected");
    const QRect deviceTop = deviceList;

    // The device list goes through the details style back to large icons;
    // the PC list from its list style to large icons.
    auto deviceEmpty = emptySpotIn(deviceList, iconItems(picture, deviceList));
    ASSERT_TRUE(deviceEmpty);
    ASSERT_TRUE(chooseViewStyle(*deviceEmpty, XK_d)) << "the device list's 表示 submenu";
    EXPECT_TRUE(until("details", [&] {
        const auto areas = lists(now());
        return areas.size() >= 2 && areas[1].top() > deviceTop.top() + 8;
    })) << "the device list shows no column headers after 詳細";
    shot("device-details");
    ASSERT_TRUE(chooseViewStyle(*deviceEmpty, XK_g)) << "the device list's 表示 submenu";
    const auto pcEmpty = emptySpotIn(pcList, rowItems(now(), pcList));
    ASSERT_TRUE(pcEmpty);
    ASSERT_TRUE(chooseViewStyle(*pcEmpty, XK_g)) << "the PC list's 表示 submenu";
    std::vector<QRect> pcItems, deviceItems;
    ASSERT_TRUE(until("large-icons", [&] {
        picture = now();
        const auto areas = lists(picture);
        if (areas.size() < 2 || areas[1].top() != deviceTop.top()) return false;
        pcList = areas[0];
        deviceList = areas[1];
        pcItems = iconItems(picture, pcList);
        deviceItems = iconItems(picture, deviceList);
        // Large icons: the PC list's two files side by side.
        return pcItems.size() == 2 && deviceItems.size() == kippoemu::sampleFiles().size() &&
               pcItems[0].top() == pcItems[1].top();
    })) << "both lists in large icons";
    shot("large-icons");

    // The first PC file onto the device list: down from the PC list to the
    // cool bar, from there into the device list right onto its first icon,
    // then on to empty space, and drop.
    deviceEmpty = emptySpotIn(deviceList, deviceItems);
    ASSERT_TRUE(deviceEmpty);
    const QPoint coolBarAbove(deviceItems[0].center().x(), (pcList.bottom() + deviceList.top()) / 2);
    const QPoint overFirstIcon(deviceItems[0].center().x(), deviceItems[0].top() + 8);
    drag(pcItems[0].center(), {{coolBarAbove}, {overFirstIcon, true}, {*deviceEmpty}});
    EXPECT_TRUE(waitFor([&] { return FlashCopy(image).volume().contents("carry.dat") == carry; }))
        << "a PC file dragged in over the device icons and dropped on empty space did not reach the KIPPO";
    shot("dropped-on-device");

    // The first device file onto empty space of the PC list, from below.
    // The rows are those of the device list as Tobrik lists it again after
    // the drop, with the file that came in.
    const size_t deviceFiles = kippoemu::sampleFiles().size() + (FlashCopy(image).volume().contents("carry.dat") == carry);
    ASSERT_TRUE(until("device-files", [&] {
        picture = now();
        deviceItems = iconItems(picture, deviceList);
        pcItems = iconItems(picture, pcList);
        return steady(picture) && deviceItems.size() == deviceFiles && pcItems.size() == 2;
    })) << "the device list does not show the file dropped on it";
    const auto pcTarget = emptySpotIn(pcList, pcItems, 16);
    ASSERT_TRUE(pcTarget);
    ASSERT_FALSE(deviceItems.empty());
    const kippoemu::SampleFile first = kippoemu::sampleFiles().front();
    drag(deviceItems[0].center(), {{QPoint(deviceItems[0].center().x(), pcList.bottom() - 6)}, {*pcTarget}});
    EXPECT_TRUE(waitFor([&] { return readBytes(desktop / first.name) == first.bytes; }))
        << "a device file dropped on empty space of the PC list did not reach the desktop folder";
    shot("dropped-on-pc");

    // A PC file selected by a plain click; then the folder below the
    // desktop in the tree, where nothing is selected, and download.
    // The click waits until the list has taken in the new file.
    const size_t pcFiles = fs::exists(desktop / first.name) ? 3 : 2;
    ASSERT_TRUE(until("desktop-files", [&] {
        picture = now();
        pcItems = iconItems(picture, pcList);
        return steady(picture) && pcItems.size() == pcFiles;
    })) << "the PC list does not show the desktop's files";
    // The list may still sort the new file into its place after the click
    // (a busy machine can hold that back for longer than the picture needs
    // to look steady): one file is highlighted, wherever the list has put
    // it by then, and only one.
    x->click(onScreen(pcItems.back().center()));
    ASSERT_TRUE(until("pc-selection", [&] {
        picture = now();
        pcItems = iconItems(picture, pcList);
        const auto highlighted = std::count_if(pcItems.begin(), pcItems.end(), [&](const QRect& item) {
            int count = 0;
            for (int y = item.top(); y <= item.bottom(); ++y)
                for (int x = item.left(); x <= item.right(); ++x) count += isHighlight(QColor(picture.pixel(x, y)));
            return count > 40;
        });
        return pcItems.size() == pcFiles && highlighted == 1;
    })) << "a click on a PC file does not select it";
    // The tree keeps its folder in view while folders come in, until the
    // user turns the wheel over it or clicks in it; the hand turns the
    // wheel first, so the rows stay where the picture shows them.
    const auto treeRow = highlightedRow(picture, pcList.left() - 20);
    ASSERT_TRUE(treeRow);
    x->moveTo(onScreen(treeRow->center()));
    x->button(4, true);
    x->button(4, false);
    // The rows for the click are those of a picture that shows the turn
    // done (the folder lower down): a busy machine may keep Tobrik from the
    // turn for longer than a picture needs to look steady.
    std::optional<QRect> desktopRow;
    ASSERT_TRUE(until("tree-wheel", [&] {
        picture = now();
        desktopRow = highlightedRow(picture, pcList.left() - 20);
        return steady(picture) && desktopRow && desktopRow->top() > treeRow->top();
    })) << "the tree's folder out of view, or not moved down, after a turn of the wheel";
    x->click(onScreen(QPoint(desktopRow->right() - 8, desktopRow->bottom() + 1 + desktopRow->height() / 2)));
    ASSERT_TRUE(until("folder-change", [&] {
        picture = now();
        const auto row = highlightedRow(picture, pcList.left() - 20);
        return row && row->top() > desktopRow->bottom() && iconItems(picture, pcList).size() == 1;
    })) << "the tree's folder below the desktop is not shown in the PC list (desktop row at y " << desktopRow->top()
        << ", highlight now at y " << (highlightedRow(picture, pcList.left() - 20) ? highlightedRow(picture, pcList.left() - 20)->top() : -1)
        << ", " << iconItems(picture, pcList).size() << " PC items)";
    shot("inbox");
    const auto download = leftmostInk(picture, QRect(pcList.left(), pcList.bottom() + 2, 300, 30), isArrowInk);
    ASSERT_TRUE(download) << "no download button in the cool bar";
    x->click(onScreen(download->center()));

    // Closing the window ends the program; the click before was handled
    // before it.
    x->key(XK_F4, {XK_Alt_L});
    const auto ended = tobrik->waitForExit(kStepTime);
    EXPECT_EQ(ended, 0) << readText(root / "tobrik.log");
    EXPECT_EQ(emulator->stop(SIGTERM, kStepTime), 0) << readText(root / "kippoemu.log");

    // The KIPPO holds its samples and the one file dragged onto it; neither
    // the file selected in the desktop folder nor the other folder's file.
    const FlashCopy flash(image);
    const kippotest::StoredVolume volume = flash.volume();
    std::vector<std::string> expected, stored;
    for (const auto& sample : kippoemu::sampleFiles()) expected.push_back(sample.name);
    expected.push_back("carry.dat");
    for (const auto& file : volume.files()) stored.push_back(file.name);
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(volume.contents("carry.dat"), carry);
    for (const auto& sample : kippoemu::sampleFiles()) EXPECT_EQ(volume.contents(sample.name), sample.bytes) << sample.name;

    // The PC folders: the device file as well as the two files, which are as
    // they were, and the other folder untouched.
    EXPECT_EQ(filesIn(desktop), (std::set<std::string>{first.name, "carry.dat", "left.dat"}));
    EXPECT_EQ(readBytes(desktop / first.name), first.bytes);
    EXPECT_EQ(readBytes(desktop / "carry.dat"), carry);
    EXPECT_EQ(readBytes(desktop / "left.dat"), left);
    EXPECT_EQ(filesIn(inbox), std::set<std::string>{"other.dat"});
    EXPECT_EQ(readBytes(inbox / "other.dat"), other);

}

} // namespace
