// `kvos bridge CONFIG`: one bridge per desk and desktop. It reads its
// configuration, claims its desk id and journal folder (bridge_claims.h),
// refuses titles it would import that a window here already bears, opens
// its journal, makes one window with a proxy end for each imported title,
// links to the broker (broker_link.h says why on a thread of its own) and
// serves the windows and the broker from the window thread's loop until it
// is interrupted.
//
// A send to an imported title is answered inside the proxy window's
// procedure, by offer():
//   - the far desk's bridge last said it is offline (its clean end, or its
//     will): 101, as for a window that does not exist;
//   - the text is longer than max_text, or the journal would pass its
//     bound, or the disk refuses it: 999, as for a peer that refused it;
//   - otherwise (the far desk online, or not yet heard of since this bridge
//     started, or the broker out of reach): 0, once the text is in the
//     journal; it travels when the broker and the far bridge can take it.
// An imported title's window is there only while the far desk may bear the
// title: each bridge publishes which of its exported titles a window bears,
// so a send to a title no window bears on either desk gets 101 from the
// window system, as on one desk.
//
// Far unit data is delivered to exported titles only, through the courier
// (window_courier.h), which waits within `hold` for a window gone or slow
// and holds up no other title's texts; anything else is dropped and
// acknowledged like a delivered text.
//
// Connections travel on the same stream as unit data, in order with it
// (connection_relay.h). The broker out of reach for longer than a bound
// (bridge_process.cpp says which and why) loses them: each program here
// gets reason 3, while unit data is still journalled.
#pragma once

#include <functional>
#include <string>

namespace kvos::bridgeproc {

enum class BridgeEnd {
    interrupted,    // Ctrl+C, Ctrl+Break or the console closed: a clean end
    configRefused,  // the file could not be read or used: its line and why were said
    titleInUse,     // an imported title is borne by a window here already
    claimed,        // another bridge holds this desk id here, or the journal folder
    failed,         // the journal, a window or the broker could not be used
};

// Writes one line to the console as it is given.
using Say = std::function<void(const std::string&)>;

// Each line it says starts with the local time (bridge/lines.h) and goes to
// the configuration's log file as well.
BridgeEnd runBridge(const std::wstring& configFile, const Say& console);

// Whether a bridge runs on this desktop: a 101 may then be a far desk's.
bool bridgeRunsHere();

}  // namespace kvos::bridgeproc
