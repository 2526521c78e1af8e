// The editor panel on Linux: a 300 x 742 child window in the X11 window the
// host hands to effEditOpen, on an X connection of our own, drawn with Cairo.
// Events are taken and the view repainted from editorSync, which the host
// calls on its UI thread at every editor idle tick. Nothing here blocks that
// thread: the file chooser runs as a child process whose answer is collected
// on the idle ticks, and the web browser is started detached.
//
// X errors on our connection never reach the host: every batch of our X calls
// runs under an error handler of ours that chains to the previous one for
// other connections, and is synced before that handler is put back.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "editor/linux/child_process.h"
#include "editor/panel.h"
#include "editor/platform_editor.h"

namespace {

// ---- X errors ---------------------------------------------------------------

Display* g_guarded = nullptr;
XErrorHandler g_previousHandler = nullptr;
bool g_errorSeen = false;

int onXError(Display* display, XErrorEvent* event) {
    if (display == g_guarded) {
        g_errorSeen = true;
        return 0;
    }
    return g_previousHandler != nullptr ? g_previousHandler(display, event) : 0;
}

// Our X calls in one scope; errors() tells whether any of them failed.
class XErrorScope {
public:
    explicit XErrorScope(Display* display) : display_(display) {
        outerGuarded_ = g_guarded;
        outerPrevious_ = g_previousHandler;
        g_guarded = display;
        g_errorSeen = false;
        g_previousHandler = XSetErrorHandler(&onXError);
        if (g_previousHandler == &onXError) g_previousHandler = outerPrevious_;
    }
    ~XErrorScope() {
        XSync(display_, False);
        XSetErrorHandler(g_previousHandler);
        g_guarded = outerGuarded_;
        g_previousHandler = outerPrevious_;
    }
    bool errors() {
        XSync(display_, False);
        return g_errorSeen;
    }
    XErrorScope(const XErrorScope&) = delete;
    XErrorScope& operator=(const XErrorScope&) = delete;

private:
    Display* display_;
    Display* outerGuarded_;
    XErrorHandler outerPrevious_;
};

// ---- canvas -----------------------------------------------------------------

// The only picture is the emblem: it is converted to Cairo's pixel form once
// per window and kept in `imageCache` (owned by the window).
struct ImageCache {
    const std::uint8_t* source = nullptr;
    cairo_surface_t* surface = nullptr;
    ImageCache() = default;
    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;
    ~ImageCache() {
        if (surface != nullptr) cairo_surface_destroy(surface);
    }
};

class CairoCanvas final : public panel::Canvas {
public:
    CairoCanvas(cairo_t* cr, ImageCache& images) : cr_(cr), images_(images) {}

    void fillRect(const panel::Rect& r, panel::Color c) override {
        setColor(c);
        cairo_rectangle(cr_, r.x, r.y, r.w, r.h);
        cairo_fill(cr_);
    }
    void fillRoundedRect(const panel::Rect& r, double radius, panel::Color c) override {
        roundedPath(r, radius);
        setColor(c);
        cairo_fill(cr_);
    }
    void strokeRoundedRect(const panel::Rect& r, double radius, panel::Color c,
                           double lineWidth) override {
        roundedPath(r, radius);
        stroke(c, lineWidth);
    }
    void fillOval(const panel::Rect& r, panel::Color c) override {
        ovalPath(r);
        setColor(c);
        cairo_fill(cr_);
    }
    void strokeOval(const panel::Rect& r, panel::Color c, double lineWidth) override {
        ovalPath(r);
        stroke(c, lineWidth);
    }
    void strokePolyline(const std::vector<panel::Point>& points, panel::Color c,
                        double lineWidth) override {
        if (points.empty()) return;
        cairo_new_path(cr_);
        cairo_move_to(cr_, points[0].x, points[0].y);
        for (std::size_t i = 1; i < points.size(); ++i)
            cairo_line_to(cr_, points[i].x, points[i].y);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
        stroke(c, lineWidth);
    }
    void drawText(const std::string& utf8, double x, double y, double size, bool bold,
                  panel::Color c) override {
        selectFont(size, bold);
        cairo_font_extents_t font;
        cairo_font_extents(cr_, &font);
        setColor(c);
        cairo_move_to(cr_, x, y + font.ascent);
        cairo_show_text(cr_, utf8.c_str());
        cairo_new_path(cr_);
    }
    panel::TextSize measureText(const std::string& utf8, double size, bool bold) override {
        selectFont(size, bold);
        cairo_font_extents_t font;
        cairo_font_extents(cr_, &font);
        cairo_text_extents_t text;
        cairo_text_extents(cr_, utf8.c_str(), &text);
        return {text.x_advance, font.height};
    }
    void drawImage(const std::uint8_t* rgba, int width, int height, const panel::Rect& r) override {
        cairo_surface_t* image = imageFor(rgba, width, height);
        if (image == nullptr) return;
        cairo_save(cr_);
        cairo_translate(cr_, r.x, r.y);
        cairo_scale(cr_, r.w / width, r.h / height);
        cairo_set_source_surface(cr_, image, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
        cairo_paint(cr_);
        cairo_restore(cr_);
    }

    void clipRounded(const panel::Rect& r, double radius) {
        roundedPath(r, radius);
        cairo_clip(cr_);
    }

private:
    cairo_surface_t* imageFor(const std::uint8_t* rgba, int width, int height) {
        if (images_.surface != nullptr && images_.source == rgba) return images_.surface;
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(image);
            return nullptr;
        }
        cairo_surface_flush(image);
        unsigned char* data = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        for (int y = 0; y < height; ++y) {
            auto* row =
                reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = rgba + (static_cast<std::size_t>(y) * width + x) * 4;
                const std::uint32_t a = p[3];
                // Cairo wants premultiplied native-endian ARGB.
                row[x] =
                    a << 24 | (p[0] * a / 255) << 16 | (p[1] * a / 255) << 8 | (p[2] * a / 255);
            }
        }
        cairo_surface_mark_dirty(image);
        if (images_.surface != nullptr) cairo_surface_destroy(images_.surface);
        images_.surface = image;
        images_.source = rgba;
        return image;
    }

    void setColor(panel::Color c) {
        cairo_set_source_rgb(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    }
    void stroke(panel::Color c, double lineWidth) {
        setColor(c);
        cairo_set_line_width(cr_, lineWidth);
        cairo_stroke(cr_);
    }
    void selectFont(double size, bool bold) {
        cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                               bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr_, size);
    }
    void roundedPath(const panel::Rect& r, double radius) {
        const double rad = std::max(0.0, std::min(radius, std::min(r.w, r.h) / 2));
        cairo_new_path(cr_);
        if (r.w <= 0 || r.h <= 0) return;
        const double pi = 3.14159265358979323846;
        cairo_arc(cr_, r.x + r.w - rad, r.y + rad, rad, -pi / 2, 0);
        cairo_arc(cr_, r.x + r.w - rad, r.y + r.h - rad, rad, 0, pi / 2);
        cairo_arc(cr_, r.x + rad, r.y + r.h - rad, rad, pi / 2, pi);
        cairo_arc(cr_, r.x + rad, r.y + rad, rad, pi, 3 * pi / 2);
        cairo_close_path(cr_);
    }
    void ovalPath(const panel::Rect& r) {
        cairo_new_path(cr_);
        if (r.w <= 0 || r.h <= 0) return;
        cairo_save(cr_);
        cairo_translate(cr_, r.x + r.w / 2, r.y + r.h / 2);
        cairo_scale(cr_, r.w / 2, r.h / 2);
        cairo_arc(cr_, 0, 0, 1, 0, 2 * 3.14159265358979323846);
        cairo_restore(cr_);
    }

    cairo_t* cr_;
    ImageCache& images_;
};

// A file chooser that is open: its pid and what it has printed so far.
struct Chooser {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    bool eof = false;
    bool overflow = false;
};

// Far beyond any path; a chooser that prints more is not answering a path.
constexpr std::size_t kMaxChooserOutput = 64 * 1024;

// Clips the window to the panel's rounded corners (radius 8), so the host's
// window shows through them as it does behind the macOS layer. Without the
// shape extension the corners keep the dark surround painted there.
void roundCorners(Display* display, Window window) {
    int eventBase = 0, errorBase = 0;
    if (!XShapeQueryExtension(display, &eventBase, &errorBase)) return;
    constexpr int r = 8;
    std::vector<XRectangle> spans;
    for (int i = 0; i < r; ++i) {
        const double dy = r - (i + 0.5);
        const auto inset = static_cast<short>(std::lround(r - std::sqrt(r * r - dy * dy)));
        const auto width = static_cast<unsigned short>(panel::kWidth - 2 * inset);
        spans.push_back({inset, static_cast<short>(i), width, 1});
        spans.push_back({inset, static_cast<short>(panel::kHeight - 1 - i), width, 1});
    }
    spans.push_back({0, r, panel::kWidth, panel::kHeight - 2 * r});
    XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, spans.data(),
                            static_cast<int>(spans.size()), ShapeSet, Unsorted);
}

// ---- the panel window ---------------------------------------------------------

class X11Panel final : public panel::Platform {
public:
    X11Panel(Display* display, Window window, panel::Source& source)
        : display_(display), window_(window), view_(&source, *this) {}

    ~X11Panel() override {
        endChooser();
        if (backBuffer_ != nullptr) cairo_surface_destroy(backBuffer_);
        if (target_ != nullptr) cairo_surface_destroy(target_);
        {
            XErrorScope scope(display_);
            if (!windowGone_) XDestroyWindow(display_, window_);
        }
        XCloseDisplay(display_);
    }

    bool createSurfaces() {
        XErrorScope scope(display_);
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display_, window_, &attributes) == 0 || scope.errors())
            return false;
        target_ = cairo_xlib_surface_create(display_, window_, attributes.visual, panel::kWidth,
                                            panel::kHeight);
        backBuffer_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, panel::kWidth, panel::kHeight);
        return cairo_surface_status(target_) == CAIRO_STATUS_SUCCESS &&
               cairo_surface_status(backBuffer_) == CAIRO_STATUS_SUCCESS;
    }

    void sync() {
        pollChooser();
        XErrorScope scope(display_);
        while (!windowGone_ && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
        if (!windowGone_) paint();
    }

    // panel::Platform
    void openWebAddress(const std::string& url) override {
        desktop::launchDetached({"xdg-open", url});
    }

    Choice chooseSubtitleFile(std::string& path) override {
        if (chooser_.pid > 0) return Choice::kPending;  // one chooser at a time
        int out = -1;
        const pid_t pid = desktop::spawnProgram(
            {"zenity", "--file-selection", "--title=Subtitle file (.srt / .ass)",
             "--file-filter=Subtitles | *.srt *.ass *.vtt *.SRT *.ASS *.VTT",
             "--file-filter=All files | *"},
            &out);
        if (pid < 0) {
            path = errno == ENOENT ? "no file chooser: install zenity to pick a file"
                                   : "the file chooser could not be started";
            return Choice::kUnavailable;
        }
        chooser_ = Chooser{};
        chooser_.pid = pid;
        chooser_.out = out;
        return Choice::kPending;
    }

    void requestRepaint() override { dirty_ = true; }

    panel::Panel& view() { return view_; }

private:
    // Takes what the chooser printed; once it has ended, hands its answer to
    // the panel. Never waits.
    void pollChooser() {
        if (chooser_.pid <= 0) return;
        drainChooser();
        int status = 0;
        const pid_t waited = ::waitpid(chooser_.pid, &status, WNOHANG);
        if (waited == 0 || (waited < 0 && errno == EINTR)) return;
        bool ok = false;
        if (waited == chooser_.pid) {
            drainChooser();
            ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        } else {
            // A host that reaps children itself leaves only the output to go by.
            if (!chooser_.eof) return;
            ok = !chooser_.text.empty();
        }
        std::string text = std::move(chooser_.text);
        ok = ok && !chooser_.overflow;
        ::close(chooser_.out);
        chooser_ = Chooser{};
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!ok || text.empty()) {
            view_.fileChosen(Choice::kCancelled, {});
        } else {
            view_.fileChosen(Choice::kChosen, text);
        }
    }

    // A bounded number of reads a tick: a chooser that keeps printing must
    // not hold the host's UI thread.
    void drainChooser() {
        char buffer[4096];
        for (int reads = 0; reads < 32 && !chooser_.eof; ++reads) {
            const ssize_t n = ::read(chooser_.out, buffer, sizeof buffer);
            if (n > 0) {
                if (chooser_.text.size() + static_cast<std::size_t>(n) > kMaxChooserOutput)
                    chooser_.overflow = true;
                else
                    chooser_.text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                chooser_.eof = true;
            } else if (errno != EINTR) {
                return;  // nothing more for now
            }
        }
    }

    // The editor is closing: the chooser goes with it, by its pid, and is
    // reaped.
    void endChooser() noexcept {
        if (chooser_.pid <= 0) return;
        desktop::endChild(chooser_.pid);
        ::close(chooser_.out);
        chooser_.pid = -1;
        chooser_.out = -1;
    }

    void handle(const XEvent& event) {
        switch (event.type) {
            case Expose:
                dirty_ = true;
                break;
            case ButtonPress:
                if (event.xbutton.button == Button1)
                    view_.mouseDown(event.xbutton.x, event.xbutton.y);
                break;
            case MotionNotify:
                view_.mouseDragged(event.xmotion.x, event.xmotion.y);
                break;
            case ButtonRelease:
                if (event.xbutton.button == Button1) view_.mouseUp();
                break;
            case DestroyNotify:
                if (event.xdestroywindow.window == window_) windowGone_ = true;
                break;
            default:
                break;
        }
    }

    // Every idle tick repaints, so values changed elsewhere show without notice.
    void paint() {
        cairo_t* cr = cairo_create(backBuffer_);
        // The layer look: rounded corners over a dark surround, a 1-point border.
        cairo_set_source_rgb(cr, 24 / 255.0, 26 / 255.0, 32 / 255.0);
        cairo_paint(cr);
        CairoCanvas canvas(cr, images_);
        const panel::Rect bounds{0, 0, panel::kWidth, panel::kHeight};
        canvas.fillRoundedRect(bounds, 8, panel::palette::kBackground);
        cairo_save(cr);
        canvas.clipRounded(bounds, 8);
        view_.draw(canvas);
        cairo_restore(cr);
        canvas.strokeRoundedRect({0.5, 0.5, panel::kWidth - 1.0, panel::kHeight - 1.0}, 8,
                                 panel::palette::kFrame, 1);
        cairo_destroy(cr);
        cairo_surface_flush(backBuffer_);

        cairo_t* out = cairo_create(target_);
        cairo_set_source_surface(out, backBuffer_, 0, 0);
        cairo_paint(out);
        cairo_destroy(out);
        cairo_surface_flush(target_);
        XFlush(display_);
        dirty_ = false;
    }

    Display* display_;
    Window window_;
    panel::Panel view_;
    cairo_surface_t* target_ = nullptr;
    cairo_surface_t* backBuffer_ = nullptr;
    ImageCache images_;
    Chooser chooser_;
    bool windowGone_ = false;
    bool dirty_ = true;
};

}  // namespace

bool platformEditorAvailable() {
    return true;
}

void* platformEditorCreate(void* parentWindow, panel::Source* source) {
    if (parentWindow == nullptr || source == nullptr) return nullptr;
    Display* display = nullptr;
    try {
        const auto parent = static_cast<Window>(reinterpret_cast<std::uintptr_t>(parentWindow));
        display = XOpenDisplay(nullptr);
        if (display == nullptr) return nullptr;
        Window window = 0;
        bool failed = false;
        {
            XErrorScope scope(display);
            const panel::Color bg = panel::palette::kBackground;
            window = XCreateSimpleWindow(display, parent, 0, 0, panel::kWidth, panel::kHeight, 0, 0,
                                         static_cast<unsigned long>(bg.r) << 16 |
                                             static_cast<unsigned long>(bg.g) << 8 | bg.b);
            XSelectInput(display, window,
                         ExposureMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask |
                             StructureNotifyMask);
            roundCorners(display, window);
            XMapWindow(display, window);
            failed = scope.errors();
        }
        // Closed only once the scope, which syncs the connection, is over.
        if (failed) {
            XCloseDisplay(display);
            return nullptr;
        }
        auto* panel = new X11Panel(display, window, *source);
        display = nullptr;  // the panel owns the connection now
        if (!panel->createSurfaces()) {
            delete panel;
            return nullptr;
        }
        panel->sync();
        return panel;
    } catch (...) {
        if (display != nullptr) XCloseDisplay(display);
        return nullptr;
    }
}

void platformEditorDestroy(void* handle) {
    try {
        delete static_cast<X11Panel*>(handle);
    } catch (...) {
    }
}

void platformEditorSync(void* handle) {
    try {
        static_cast<X11Panel*>(handle)->sync();
    } catch (...) {
    }
}
