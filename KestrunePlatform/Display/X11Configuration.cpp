/*
 * Changes the monitor layout as a transaction that can be rolled back. Starting one grabs the
 * server and begins a snapshot, before_; each configure call adds the state it is about to change,
 * journals it, and only then sends its requests. complete() fits the screen size to the result and
 * either merges before_ into the connection's permanent snapshot or applies it to roll back. Both
 * endings go through finish(), which releases the grab and lets waiting threads go on.
 * restorePermanentConfiguration() later applies the permanent snapshot to undo the completed
 * transactions.
 */
#include "KestrunePlatform/Display/X11DisplayConnection.hpp"
#include "KestrunePlatform/Display/X11Randr.hpp"

#include <thread>

namespace kestrune {

using namespace x11;

// A configuration transaction: every change inside one server grab, undone unless it completes.
class X11DisplayServer::X11Configuration final : public Configuration {
public:
    explicit X11Configuration(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
        auto& c = *connection_;
        // The turn ends with this constructor, but the transaction goes on: the owner thread and
        // the open count, set while the turn is held, mark it until finish().
        Connection::Turn turn(c);
        // Open until complete() or cancel(): nobody else sees the half-made change.
        c.transactionOwner = std::this_thread::get_id();
        ++c.openTransactions;
        c.grab();
        resources_ = getResources(c.c, c.root);
        c.rememberScreen(before_);
    }
    ~X11Configuration() override {
        if (open_) cancel();
    }

    int32_t configureOrigin(DisplayID display, int32_t x, int32_t y) override {
        auto& c = *connection_;
        MutexLock guard(c.lock);
        if (c.lost()) return connectionLost;
        auto monitor = c.monitor(display);
        if (!monitor) return noSuchDisplay;
        // Positions are cast to 16 bits below; without this check 32768 would wrap to -32768.
        if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) return doesNotFit;
        c.rememberPrimary(before_);
        if (monitor->outputs.empty()) {
            // A monitor of no output (a virtual display) is a rectangle of the screen: move it and make it primary.
            c.rememberMonitor(before_, *monitor);
            c.journal(&before_);
            Monitor moved = *monitor;
            moved.x = int16_t(x);
            moved.y = int16_t(y);
            moved.primary = true;
            // The output's primary mark is cleared first, then the monitor itself is set as
            // primary. An error returned here leaves the transaction open, and cancel() or the
            // destructor undoes the steps already taken.
            if (int32_t code = checkCode(c.c, xcb_randr_set_output_primary_checked(c.c, c.root, XCB_NONE));
                code != success)
                return code;
            return c.setMonitor(moved, true);
        }
        auto output = getOutput(c.c, monitor->outputs.front(), resources_.configTimestamp);
        if (!output || !output->crtc) return cannotScanOut;
        // The CRTC must be remembered and journaled before setCrtc() changes it, or a rollback
        // would lack its earlier position.
        c.rememberCrtc(before_, resources_, output->crtc);
        c.journal(&before_);
        auto crtc = getCrtc(c.c, output->crtc, resources_.configTimestamp);
        if (!crtc) return cannotScanOut;
        crtc->x = int16_t(x);
        crtc->y = int16_t(y);
        if (int32_t code = c.setCrtc(resources_, *crtc); code != success) return code;
        return checkCode(c.c, xcb_randr_set_output_primary_checked(c.c, c.root, monitor->outputs.front()));
    }

    int32_t configureMirror(DisplayID display, DisplayID master) override {
        auto& c = *connection_;
        MutexLock guard(c.lock);
        if (c.lost()) return connectionLost;
        auto monitor = c.monitor(display);
        if (!monitor) return noSuchDisplay;
        if (monitor->outputs.empty()) return cannotScanOut;
        auto output = getOutput(c.c, monitor->outputs.front(), resources_.configTimestamp);
        if (!output || !output->crtc) return cannotScanOut;
        c.rememberCrtc(before_, resources_, output->crtc);
        c.journal(&before_);
        if (master == 0) {
            auto it = before_.crtcs.find(output->crtc);
            return it == before_.crtcs.end() ? success : c.setCrtc(resources_, it->second);
        }
        auto target = c.monitor(master);
        if (!target) return noSuchDisplay;
        auto crtc = getCrtc(c.c, output->crtc, resources_.configTimestamp);
        const xcb_randr_mode_info_t* mode = crtc ? findMode(resources_, crtc->mode) : nullptr;
        if (!crtc || !mode) return cannotScanOut;
        crtc->x = target->x;
        crtc->y = target->y;
        // The identity matrix in 16.16 fixed point, where 65536 is 1.0. It clears any scaling left
        // from an earlier mirror, which would otherwise distort a mode of matching size.
        crtc->transform = xcb_render_transform_t{65536, 0, 0, 0, 65536, 0, 0, 0, 65536};
        crtc->filter.clear();
        // A mode of the master's own size shows it unscaled; otherwise the CRTC keeps its mode and a transform
        // scales the master's area onto it.
        bool turned = quarterTurn(crtc->rotation);
        // Under a quarter turn the sides are compared crosswise: a 1920x1080 mode fits a master
        // area of 1080x1920. The first match in the output's list wins, whatever its refresh rate.
        for (auto id : output->modes)
            if (const auto* m = findMode(resources_, id); m && (turned ? m->height : m->width) == target->width &&
                                                          (turned ? m->width : m->height) == target->height)
                return c.setCrtc(resources_, withMode(*crtc, id));
        double modeWidth = turned ? mode->height : mode->width;
        double modeHeight = turned ? mode->width : mode->height;
        if (modeWidth != target->width || modeHeight != target->height) {
            // The factors map mode pixels to screen pixels: a 1280x720 mode showing a 1920x1080
            // master gets 1920 / 1280 = 1.5 both ways. Width and height scale separately, so a
            // master of another shape is stretched to fill the display.
            crtc->transform.matrix11 = toFixed(target->width / modeWidth);
            crtc->transform.matrix22 = toFixed(target->height / modeHeight);
            crtc->filter = "bilinear";
        }
        return c.setCrtc(resources_, *crtc);
    }

    int32_t complete() override {
        auto& c = *connection_;
        MutexLock guard(c.lock);
        // With the connection gone there is nothing to roll back on the server, but finish() must
        // still run to release waiting threads.
        if (c.lost()) {
            finish(c);
            return connectionLost;
        }
        // The screen shrinks or grows to the new layout.
        c.journal(&before_);
        // Sizing comes last because it depends on where all the configure calls have left the
        // displays. If the size is already right, no request is sent.
        Resources r = getResources(c.c, c.root);
        auto size = c.neededSize(r, {1, 1});
        auto max = maxScreenSize(c.c, c.root);
        int32_t code = success;
        if (size.first > max.first || size.second > max.second) {
            code = doesNotFit;
        } else if (auto now = getScreenSize(c.c, c.root);
                   now && (now->width != size.first || now->height != size.second)) {
            code = setScreenSize(c.c, c.root, sized(*now, size.first, size.second));
        }
        if (code != success) {
            c.apply(before_); // a transaction that fails changes nothing
        } else {
            // What this transaction replaced joins the undo state of earlier ones. Merging into a
            // copy keeps the permanent snapshot whole until the result is ready.
            Snapshot merged = c.permanent;
            merged.merge(before_);
            c.permanent = std::move(merged);
        }
        // The transaction ends on failure too, so a later cancel() or the destructor does nothing.
        finish(c);
        return code;
    }

    void cancel() override {
        if (!open_) return;
        auto& c = *connection_;
        MutexLock guard(c.lock);
        if (!c.lost()) c.apply(before_);
        finish(c);
    }

private:
    using Snapshot = Connection::Snapshot;
    // Call it only after before_ has been applied or merged, since the ungrab makes the layout
    // visible to other clients. The journal is then rewritten without before_, and the owner is
    // cleared once no transaction remains open.
    void finish(Connection& c) KESTRUNE_REQUIRES(c.lock) {
        if (!open_) return;
        open_ = false;
        c.ungrab();
        c.journal();
        if (--c.openTransactions == 0) c.transactionOwner = {};
        c.transactionEnded.notify_all();
    }

    std::shared_ptr<Connection> connection_;
    Resources resources_;
    // The state to return to on failure or cancel, gathered as the configure calls touch things.
    Snapshot before_;
    bool open_ = true;
};

DisplayServer::BegunConfiguration X11DisplayServer::beginConfiguration() {
    if (connection_->lost()) {
        reportLostIfNeeded();
        return {nullptr, connectionLost};
    }
    // The transaction shares ownership of the connection, so it can still finish if the server
    // object goes first.
    return {std::make_unique<X11Configuration>(connection_), success};
}

void X11DisplayServer::restorePermanentConfiguration() {
    auto& c = *connection_;
    Connection::Turn turn(c);
    if (c.permanent.empty() || c.lost()) return;
    // The grab makes the restore appear to other clients as one change.
    c.grab();
    c.apply(c.permanent);
    // Emptied so that a second call returns early instead of applying the old layout again.
    c.permanent = {};
    c.ungrab();
    c.journal();
}

} // namespace kestrune
