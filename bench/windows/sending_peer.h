// A process that sends to the receiver: its own control and raw window, the
// receiver's two windows, and what has come back.
#pragma once

#include <deque>
#include <set>
#include <string>

#include "bench_host.h"

namespace kvos::bench {

class SendingPeer {
public:
    SendingPeer(const std::wstring& title, const std::wstring& peer);

    const std::wstring& title() const { return title_; }
    const std::wstring& peer() const { return peer_; }
    Control& control() { return control_; }

    // Opens connection `ConId` to the receiver and waits until it is
    // connected; fails the process after `timeoutSeconds`.
    void connect(LONG ConId, double timeoutSeconds = 10);
    bool connected(LONG ConId) const { return connected_.count(ConId) != 0; }
    std::size_t connectionCount() const { return connected_.size(); }
    // Closes it and waits a little for the close to complete.
    void close(LONG ConId);

    // One raw WM_COPYDATA to the receiver's raw window.
    LRESULT sendRaw(const std::string& text) const;
    // The same as most hand-written senders do it: the window looked up by
    // its title for every text.
    LRESULT sendRawByTitle(const std::string& text) const;

    // Echoes received so far and when the last one arrived.
    long kvosEchoes() const { return kvosEchoes_; }
    double kvosEchoAt() const { return kvosEchoAt_; }
    long rawEchoes() const { return rawEchoes_; }
    double rawEchoAt() const { return rawEchoAt_; }

    // The next line of standard input, waited for up to `timeoutSeconds`;
    // "quit" when the input has ended, empty on the timeout.
    std::string nextLine(double timeoutSeconds);

private:
    void onEvent(const ControlEvent& event);
    bool onRawMessage(UINT message, LPARAM lParam);

    std::wstring title_;
    std::wstring peer_;
    Control control_;
    TitledWindow raw_;
    HWND peerRaw_ = nullptr;
    std::string peerRawTitle_;  // in the ANSI code page, as FindWindowA takes it
    std::set<LONG> connected_;
    std::deque<std::string> lines_;
    long kvosEchoes_ = 0;
    double kvosEchoAt_ = 0;
    long rawEchoes_ = 0;
    double rawEchoAt_ = 0;
};

// The top-level window titled `title`, waited for up to `timeoutSeconds`.
HWND findWindow(const std::wstring& title, double timeoutSeconds = 10);

}  // namespace kvos::bench
