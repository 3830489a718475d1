// A window manager for the window manager test, one that frames late: it
// frames each window a set time after the window asked to be mapped, with
// borders of set widths, and can first resize the window as a user would.
// It takes the screen once no other window manager holds it, and ends with
// the X server.
//
//   stand_in_window_manager FRAME_AFTER_MS LEFT,RIGHT,TOP,BOTTOM [WIDTHxHEIGHT]
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Border widths in pixels around a client inside its frame, in the left, right, top, bottom order
// that both the command line and _NET_FRAME_EXTENTS use.
struct Extents {
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

// A client that asked to be mapped: frame stays XCB_WINDOW_NONE until it is framed, and frameAt
// says when run() should frame it, with time_point::max meaning never.
struct Client {
    xcb_window_t frame = XCB_WINDOW_NONE;
    Clock::time_point frameAt;
};

class StandIn {
public:
    // Connects to the default display and works on its first screen; a width of 0 means no user
    // size is applied when framing.
    StandIn(std::chrono::milliseconds frameAfter, Extents extents, uint16_t width, uint16_t height)
        : connection_(xcb_connect(nullptr, nullptr)), frameAfter_(frameAfter), extents_(extents),
          userWidth_(width), userHeight_(height) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    // The class owns the connection and disconnects it here, so copying is deleted to keep it from
    // being disconnected twice.
    ~StandIn() { xcb_disconnect(connection_); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool connected() const { return xcb_connection_has_error(connection_) == 0; }

    // Takes the root window's substructure, waiting while the window
    // manager before this one still holds it, and says so on the root.
    bool takeScreen() {
        // Only one client at a time may select SUBSTRUCTURE_REDIRECT on the root, so the checked
        // request fails while an earlier window manager still holds it.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        bool taken = false;
        // Up to 500 tries 10 ms apart gives the earlier window manager about five seconds to let
        // go.
        for (int tries = 0; tries < 500 && !taken; ++tries) {
            xcb_generic_error_t* error = xcb_request_check(
                connection_, xcb_change_window_attributes_checked(connection_, screen_->root, XCB_CW_EVENT_MASK, &mask));
            taken = error == nullptr;
            std::free(error);
            if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!taken) return false;
        // An unmapped 1x1 input-only window off the screen; _NET_SUPPORTING_WM_CHECK on both the
        // root and itself, each naming it, tells clients that a window manager is running.
        const xcb_window_t check = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, check, screen_->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        for (xcb_window_t window : {screen_->root, check})
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_SUPPORTING_WM_CHECK"),
                                XCB_ATOM_WINDOW, 32, 1, &check);
        // Advertises _NET_FRAME_EXTENTS as the only supported hint.
        const xcb_atom_t supported = atom("_NET_FRAME_EXTENTS");
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, screen_->root, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM,
                            32, 1, &supported);
        xcb_flush(connection_);
        return true;
    }

    // Handles the clients' requests and frames each when its time comes,
    // until the X server goes.
    void run() {
        // The loop ends once the connection has an error, which is how a departing X server shows
        // up.
        pollfd server{xcb_get_file_descriptor(connection_), POLLIN, 0};
        while (connected()) {
            // Queued events are handled before the deadlines are checked, so a map request that
            // has just arrived gets its frameAt set in this pass.
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                handle(event);
                std::free(event);
            }
            const Clock::time_point now = Clock::now();
            // The wait is capped at one second even when no client is waiting.
            Clock::time_point next = now + std::chrono::seconds(1);
            for (auto& [window, client] : clients_) {
                if (client.frame != XCB_WINDOW_NONE) continue;
                // Due clients are framed now; the rest only pull the next wake-up earlier. With
                // FRAME_AFTER_MS 300, a map request seen at time t makes poll sleep until about
                // t+300 ms.
                if (client.frameAt <= now) frame(window, client);
                else next = std::min(next, client.frameAt);
            }
            xcb_flush(connection_);
            // Framing can take long enough for the deadline to pass, so a negative wait is clamped
            // to 0 and poll does not block.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            poll(&server, 1, static_cast<int>(std::max<long long>(wait, 0)));
        }
    }

private:
    // Makes a blocking round trip and gives XCB_ATOM_NONE if the server sends no reply.
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }

    void handle(xcb_generic_event_t* event) {
        // Masking off the high bit makes events sent by other clients match the same cases as the
        // server's own.
        switch (event->response_type & 0x7f) {
        case XCB_MAP_REQUEST: {
            const xcb_window_t window = reinterpret_cast<xcb_map_request_event_t*>(event)->window;
            auto found = clients_.find(window);
            // A repeated request for an already framed window maps it directly; one still waiting
            // is ignored, so its first deadline stands; a new window is scheduled and stays
            // unmapped until framed.
            if (found != clients_.end() && found->second.frame != XCB_WINDOW_NONE) xcb_map_window(connection_, window);
            else if (found == clients_.end()) clients_[window].frameAt = Clock::now() + frameAfter_;
            break;
        }
        case XCB_CONFIGURE_REQUEST:
            configure(*reinterpret_cast<xcb_configure_request_event_t*>(event));
            break;
        default:
            break;
        }
    }

    // A framed window keeps its place in its frame and the frame follows its
    // size; one not yet framed gets what it asks for.
    void configure(const xcb_configure_request_event_t& request) {
        // For an unframed window only position, size and border pass through, and sibling and
        // stack mode are dropped; the values are filled in ascending bit order because that is how
        // the mask's values are read.
        auto found = clients_.find(request.window);
        if (found == clients_.end() || found->second.frame == XCB_WINDOW_NONE) {
            uint32_t values[5];
            int count = 0;
            const uint16_t asked = request.value_mask;
            if (asked & XCB_CONFIG_WINDOW_X) values[count++] = static_cast<uint32_t>(request.x);
            if (asked & XCB_CONFIG_WINDOW_Y) values[count++] = static_cast<uint32_t>(request.y);
            if (asked & XCB_CONFIG_WINDOW_WIDTH) values[count++] = request.width;
            if (asked & XCB_CONFIG_WINDOW_HEIGHT) values[count++] = request.height;
            if (asked & XCB_CONFIG_WINDOW_BORDER_WIDTH) values[count++] = request.border_width;
            const uint16_t mask = asked & (XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                           XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_BORDER_WIDTH);
            xcb_configure_window(connection_, request.window, mask, values);
            return;
        }
        // For a framed window the asked position is ignored and the frame keeps its place; a size
        // not asked for is taken from the frame minus the extents.
        auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, found->second.frame), nullptr);
        if (!geometry) return;
        // With a 820x630 frame and extents 10,10,30,0, a request for height alone keeps the width
        // at 820-10-10 = 800.
        const uint32_t width = request.value_mask & XCB_CONFIG_WINDOW_WIDTH ? request.width
                                                                            : geometry->width - extents_.left - extents_.right;
        const uint32_t height = request.value_mask & XCB_CONFIG_WINDOW_HEIGHT
                                    ? request.height
                                    : geometry->height - extents_.top - extents_.bottom;
        const uint32_t client[] = {width, height};
        xcb_configure_window(connection_, request.window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, client);
        // The frame is the client size plus the extents: 800x600 becomes 820x630 with extents
        // 10,10,30,0.
        const uint32_t frame[] = {width + extents_.left + extents_.right, height + extents_.top + extents_.bottom};
        xcb_configure_window(connection_, found->second.frame, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, frame);
        tellPlace(request.window, geometry->x, geometry->y, width, height);
        std::free(geometry);
    }

    // Puts the window into a frame of its own where it stands, right after
    // giving it the user's size when there is one: the window hears of both
    // at once.
    void frame(xcb_window_t window, Client& client) {
        // A window that is gone by now gets frameAt set to never, so run() does not try it again
        // and its entry stays unframed.
        auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        if (!geometry) {
            client.frameAt = Clock::time_point::max();
            return;
        }
        // The user's size is asked for before the reparent, and the geometry is overwritten so the
        // frame and the later notice both use it.
        if (userWidth_ > 0) {
            const uint32_t size[] = {userWidth_, userHeight_};
            xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            geometry->width = static_cast<uint16_t>(userWidth_);
            geometry->height = static_cast<uint16_t>(userHeight_);
        }
        client.frame = xcb_generate_id(connection_);
        const uint32_t attributes[] = {screen_->white_pixel,
                                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        // The frame sits where the client stood on the root, sized to hold it plus the extents,
        // and redirects its own substructure so the client's later requests inside it come back
        // here.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, client.frame, screen_->root, geometry->x, geometry->y,
                          static_cast<uint16_t>(geometry->width + extents_.left + extents_.right),
                          static_cast<uint16_t>(geometry->height + extents_.top + extents_.bottom), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          attributes);
        // With the client in the save set, the server puts it back on the root and maps it if this
        // program's connection closes.
        xcb_change_save_set(connection_, XCB_SET_MODE_INSERT, window);
        // Places the client left and top pixels into the frame, inside the borders.
        xcb_reparent_window(connection_, window, client.frame, static_cast<int16_t>(extents_.left),
                            static_cast<int16_t>(extents_.top));
        const uint32_t extents[] = {extents_.left, extents_.right, extents_.top, extents_.bottom};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL,
                            32, 4, extents);
        // The client is mapped before the frame so the frame never shows up empty.
        xcb_map_window(connection_, window);
        xcb_map_window(connection_, client.frame);
        tellPlace(window, geometry->x, geometry->y, geometry->width, geometry->height);
        std::free(geometry);
    }

    // The window's place on the screen, which it cannot see from inside its
    // frame, as a window manager tells it.
    void tellPlace(xcb_window_t window, int16_t frameX, int16_t frameY, uint32_t width, uint32_t height) {
        // A synthetic ConfigureNotify giving root coordinates: a frame at (100,50) with left 10
        // and top 30 puts the client at (110,80).
        xcb_configure_notify_event_t event{};
        event.response_type = XCB_CONFIGURE_NOTIFY;
        event.event = window;
        event.window = window;
        event.above_sibling = XCB_WINDOW_NONE;
        event.x = static_cast<int16_t>(frameX + static_cast<int16_t>(extents_.left));
        event.y = static_cast<int16_t>(frameY + static_cast<int16_t>(extents_.top));
        event.width = static_cast<uint16_t>(width);
        event.height = static_cast<uint16_t>(height);
        // Goes only to clients of the window that selected StructureNotify, with no propagation.
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
    }

    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
    std::chrono::milliseconds frameAfter_;
    Extents extents_;
    uint32_t userWidth_, userHeight_;
    // Keyed by client window; entries are never removed.
    std::map<xcb_window_t, Client> clients_;
};

} // namespace

// Exits with 2 on bad arguments, 1 when the screen cannot be taken, and 0 once the X server goes.
int main(int argc, char** argv) {
    Extents extents;
    unsigned width = 0, height = 0;
    if ((argc != 3 && argc != 4) ||
        std::sscanf(argv[2], "%u,%u,%u,%u", &extents.left, &extents.right, &extents.top, &extents.bottom) != 4 ||
        (argc == 4 && std::sscanf(argv[3], "%ux%u", &width, &height) != 2)) {
        std::fprintf(stderr, "usage: %s FRAME_AFTER_MS LEFT,RIGHT,TOP,BOTTOM [WIDTHxHEIGHT]\n", argv[0]);
        return 2;
    }
    // atoi turns a non-numeric delay into 0, so such windows are framed on the next pass of the
    // loop.
    StandIn standIn(std::chrono::milliseconds(std::atoi(argv[1])), extents, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height));
    // The connection is checked first because takeScreen would send its requests over a broken
    // one.
    if (!standIn.connected() || !standIn.takeScreen()) {
        std::fprintf(stderr, "%s: cannot take the screen\n", argv[0]);
        return 1;
    }
    standIn.run();
    return 0;
}
