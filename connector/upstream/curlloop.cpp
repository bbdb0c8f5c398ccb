#include "upstream/curlloop.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include <sys/socket.h>
#include <unistd.h>

namespace connector {

struct sockWatch {
    curl_socket_t fd;
    asio::posix::stream_descriptor sd;
    int what = 0;
    bool readWait = false;
    bool writeWait = false;
    bool removed = false;
    bool waitedToWrite = false;  // the loop watches it for writing from then on

    sockWatch(asio::any_io_executor ex, curl_socket_t s) : fd(s), sd(ex, s) {}
    ~sockWatch() {
        if (sd.is_open()) sd.release();  // curl closes its own sockets
    }
};

namespace {

void globalInit() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

void armSocket(const std::shared_ptr<curlLoop>& l, const std::shared_ptr<sockWatch>& w);

void processMessages(curlLoop& l) {
    int left = 0;
    while (l.multi) {
        CURLMsg* m = curl_multi_info_read(l.multi, &left);
        if (!m) break;
        if (m->msg == CURLMSG_DONE) l.onDone(m->easy_handle, m->data.result);
    }
}

// Called only from the loop's own handlers, never from a coroutine: what the
// action's news wakes runs right here.
void socketAction(curlLoop& l, curl_socket_t fd, int ev) {
    if (!l.multi) return;
    auto keep = l.shared_from_this();
    int running = 0;
    l.acting = true;
    {
        curlCall call(l);
        curl_multi_socket_action(l.multi, fd, ev, &running);
    }
    processMessages(l);
    l.acting = false;
    std::vector<std::function<void()>> due;
    due.swap(l.afterAction);
    for (auto& f : due)
        f();
    due.clear();
    if (l.afterAction.empty()) l.afterAction.swap(due);  // keeps its room
}

// Waits for readiness. The loop's reactor reports edges, while curl expects to
// be called again as long as a socket stays readable or writable: starting a
// wait on an idle descriptor re-registers it with the kernel (Asio does so for
// every such wait), which reports a socket that is ready already at once.
void armOne(const std::shared_ptr<curlLoop>& l, const std::shared_ptr<sockWatch>& w, bool read) {
    bool& pending = read ? w->readWait : w->writeWait;
    if (pending || w->removed) return;
    pending = true;
    if (!read) w->waitedToWrite = true;
    std::weak_ptr<curlLoop> weak = l;
    w->sd.async_wait(read ? asio::posix::stream_descriptor::wait_read
                          : asio::posix::stream_descriptor::wait_write,
                     [weak, w, read](const boost::system::error_code& ec) {
                         (read ? w->readWait : w->writeWait) = false;
                         auto l = weak.lock();
                         if (ec || !l || w->removed) return;
                         if (!(w->what & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;
                         socketAction(*l, w->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                         // Waiting again costs a system call: it comes after whatever
                         // the action woke (a relay passing the bytes on) has run.
                         if (!w->removed) armSocket(l, w);
                     });
}

void armSocket(const std::shared_ptr<curlLoop>& l, const std::shared_ptr<sockWatch>& w) {
    if (w->what & CURL_POLL_IN) armOne(l, w, true);
    if (w->what & CURL_POLL_OUT) armOne(l, w, false);
}

void forget(curlLoop& l, curl_socket_t s) {
    auto it = l.socks.find(s);
    if (it == l.socks.end()) return;
    it->second->removed = true;
    it->second->sd.release();  // cancels the waits; the socket stays open
    l.socks.erase(it);
}

int onSocket(CURL*, curl_socket_t s, int what, void* loopp, void*) {
    auto* l = static_cast<curlLoop*>(loopp);
    auto it = l->socks.find(s);
    if (what == CURL_POLL_REMOVE) {
        if (it != l->socks.end() && l->owned.count(s)) {
            // curl stops watching a socket it keeps (a paused transfer's,
            // an idle connection's): the watch stays registered, and a wait
            // still pending finds nothing to do when it wakes. Pausing and
            // resuming then costs no registration with the kernel.
            it->second->what = 0;
        } else {
            forget(*l, s);  // closed by someone else (the resolver's sockets)
        }
        return 0;
    }
    std::shared_ptr<sockWatch> w;
    if (it == l->socks.end()) {
        w = std::make_shared<sockWatch>(l->ex, s);
        l->socks.emplace(s, w);
    } else if (it->second->waitedToWrite && !(what & CURL_POLL_OUT)) {
        // Once the loop has waited for a socket to be writable it keeps asking
        // the kernel about that, and every wait for reading would then wake it
        // at once for a socket that is writable anyway. A socket that is done
        // writing (the request is out) is registered anew, for reading only.
        it->second->removed = true;
        it->second->sd.release();
        w = std::make_shared<sockWatch>(l->ex, s);
        it->second = w;
    } else {
        w = it->second;
    }
    w->what = what;
    // Arming happens after curl returns: a readiness check may post an action,
    // and no curl call may run from inside this callback.
    std::weak_ptr<curlLoop> weak = l->weak_from_this();
    asio::post(l->ex, [weak, w] {
        if (auto l = weak.lock(); l && !w->removed) armSocket(l, w);
    });
    return 0;
}

curl_socket_t onOpenSocket(void* loopp, curlsocktype, curl_sockaddr* a) {
    auto* l = static_cast<curlLoop*>(loopp);
    curl_socket_t s = ::socket(a->family, a->socktype, a->protocol);  // what curl itself does
    if (s != CURL_SOCKET_BAD) l->owned.insert(s);
    return s;
}

int onCloseSocket(void* loopp, curl_socket_t s) {
    auto* l = static_cast<curlLoop*>(loopp);
    l->owned.erase(s);
    forget(*l, s);
    return ::close(s);
}

void armTimer(curlLoop& l, monoClock::time_point when) {
    l.armedFor = when;
    l.timer.expires_at(when);
    std::weak_ptr<curlLoop> weak = l.weak_from_this();
    l.timer.async_wait([weak, gen = ++l.timerGeneration](const boost::system::error_code& ec) {
        auto l = weak.lock();
        if (ec || !l || gen != l->timerGeneration) return;
        l->armedFor = monoClock::time_point::max();
        if (!l->due) return;
        if (*l->due > monoClock::now()) {
            armTimer(*l, *l->due);
            return;
        }
        l->due.reset();
        socketAction(*l, CURL_SOCKET_TIMEOUT, 0);
    });
}

int onTimer(CURLM*, long timeoutMs, void* loopp) {
    auto* l = static_cast<curlLoop*>(loopp);
    l->due.reset();
    if (timeoutMs < 0) {
        if (l->armedFor != monoClock::time_point::max()) {
            l->armedFor = monoClock::time_point::max();
            l->timer.cancel();  // nothing to wait for: the loop may run out of work
        }
        return 0;
    }
    if (timeoutMs == 0) {
        if (l->runPosted) return 0;
        l->runPosted = true;
        std::weak_ptr<curlLoop> weak = l->weak_from_this();
        asio::post(l->ex, [weak] {
            if (auto l = weak.lock()) {
                l->runPosted = false;
                socketAction(*l, CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return 0;
    }
    l->due = monoClock::now() + std::chrono::milliseconds(timeoutMs);
    if (*l->due < l->armedFor) armTimer(*l, *l->due);
    return 0;
}

}  // namespace

void whenActionReturns(curlLoop& l, std::function<void()> f) {
    if (l.acting)
        l.afterAction.push_back(std::move(f));
    else
        asio::post(l.ex, std::move(f));
}

curlLoop::~curlLoop() {
    closeMulti(*this);
    socks.clear();
}

std::shared_ptr<curlLoop> newCurlLoop(asio::any_io_executor ex, curlDone onDone) {
    globalInit();
    return std::make_shared<curlLoop>(ex, onDone);
}

void adoptSockets(curlLoop& l, CURL* e) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &l);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &l);
}

CURLM* openMulti(curlLoop& l) {
    if (l.multi) return l.multi;
    l.multi = curl_multi_init();
    curl_multi_setopt(l.multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(l.multi, CURLMOPT_SOCKETDATA, &l);
    curl_multi_setopt(l.multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(l.multi, CURLMOPT_TIMERDATA, &l);
    return l.multi;
}

void closeMulti(curlLoop& l) {
    if (!l.multi) return;
    curlCall call(l);
    curl_multi_cleanup(l.multi);
    l.multi = nullptr;
}

}  // namespace connector
