// Putting messages on the wire: one synchronous WM_COPYDATA per message.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "connection/connection_context.h"
#include "platform/platform.h"

namespace kvos {

// How long a send waits for a receiver that does not answer.
inline constexpr std::chrono::milliseconds sendTimeout{5000};
// How long sendUnitData goes on using the window it found for a title before
// it asks again whether the window still has that title.
inline constexpr std::chrono::milliseconds titleTrustInterval{10};

class MessageSender : public ConnectionSender {
public:
    MessageSender(Platform& platform, const LocalEnd& local) : platform_(platform), local_(local) {}

    Hwnd findWindow(std::u16string_view title) override { return platform_.findWindow(title); }

    // Whether the last message sent since the previous call went to
    // `window`; each call starts the count afresh.
    bool lastSentToSinceAsked(Hwnd window) { return std::exchange(lastDestination_, 0) == window && window != 0; }

    // Sends a connection message, counted on `con`. Returns a result code.
    std::int32_t sendMsg(clsMsg& msg, clsConnection& con) override;
    // sendMsg in two steps, for a sender that delivers later what it counts
    // now: the destination found and the message counted (resOk, or 101 with
    // nothing counted), then the delivery alone.
    std::int32_t prepareMsg(clsMsg& msg, clsConnection& con);
    std::int32_t deliverMsg(const clsMsg& msg);

    // Sends a host's text to the window titled `sendTo`; returns 101 when
    // there is none, otherwise the receiver's answer. `data` receives the text
    // as the ANSI code page carried it.
    std::int32_t sendUnitData(std::u16string_view sendTo, std::u16string& data);

private:
    // The text and payload of the send in progress, reused from send to
    // send; a send that starts inside another (host code run from a window
    // procedure while this thread waits) gets its own.
    struct Scratch {
        std::u16string text;
        std::string payload;
    };
    class ScratchInUse;

    Delivery deliver(Hwnd destination, std::int32_t type, std::string_view payload);
    // The window sendUnitData addresses by title: the one found last, as long
    // as it still has that title, since finding a window by its title costs
    // the window system a look at every window's text. Whether it still has
    // the title is asked at most once per titleTrustInterval: each question
    // is a trip to the window system as long as the send itself. `kept` is
    // set when the window is the one found before, unasked.
    Hwnd windowTitled(std::u16string_view title, bool& kept);
    void forgetFoundWindow();
    // A send that did not get through to the window: it may have lost the
    // title, so the next send asks.
    void learnFromDelivery(const Delivery& delivery);
    // The payload: `text` in the ANSI code page, followed by one zero byte.
    std::string_view payloadOf(std::u16string_view text, std::string& payload);

    Platform& platform_;
    const LocalEnd& local_;
    Scratch scratch_;
    bool scratchInUse_ = false;
    Hwnd lastDestination_ = 0;
    std::u16string foundTitle_;
    Hwnd foundWindow_ = 0;
    std::chrono::milliseconds titleConfirmedAt_{0};
    bool titleConfirmed_ = false;
};

}  // namespace kvos
