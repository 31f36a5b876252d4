// kvos-script-host: a small host of the control, driven by a script, that
// the multi-process tests start.
//
//   kvos-script-host.exe TITLE [--trace] [--accept-all] [--script FILE]
//
// Opens a peer titled TITLE (window, control, event sink, init) and then
// follows the script (host_script.h) from standard input or FILE while it
// keeps the window's messages flowing. Every call prints one line with its
// result and every event one line; once the control is ready the line
// "ready HWND" gives the window's handle. --accept-all accepts each
// connection request from inside its event. The program ends at "exit" or
// at the end of the script, with exit code 0.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "cli/console_text.h"
#include "cli/peer.h"
#include "script_host/host_script.h"

namespace kvos::script {

namespace {

using cli::Answer;
using cli::Clock;
using cli::hresultText;
using cli::Peer;
using cli::quoted;
using cli::utf16;
using cli::writeLine;

constexpr wchar_t windowClassName[] = L"kvos.ScriptHost";

struct Options {
    std::wstring title;
    bool trace = false;
    bool acceptAll = false;
    std::optional<std::wstring> scriptFile;
};

std::optional<Options> parseArguments(int argc, wchar_t** argv) {
    Options options;
    bool haveTitle = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view argument = argv[i];
        if (argument == L"--trace") {
            options.trace = true;
        } else if (argument == L"--accept-all") {
            options.acceptAll = true;
        } else if (argument == L"--script" && i + 1 < argc) {
            options.scriptFile = argv[++i];
        } else if (!argument.starts_with(L"--") && !haveTitle) {
            options.title = argument;
            haveTitle = true;
        } else {
            return std::nullopt;
        }
    }
    if (!haveTitle) return std::nullopt;
    return options;
}

// "-> 0" for a call that answered, "-> error 0x800A0005" for one that failed.
std::string resultText(const Answer& answer) {
    return SUCCEEDED(answer.hr) ? std::to_string(answer.result) : hresultText(answer.hr);
}
std::string resultText(HRESULT hr) { return SUCCEEDED(hr) ? "ok" : hresultText(hr); }

// ", \"text\"" for a text that was given, nothing for one left out.
std::string optionalShown(const std::optional<std::u16string>& text) {
    return text ? ", " + quoted(*text) : std::string();
}

// `event DataArrival(7, "text")`: the event's arguments in the order the
// control passes them.
std::string eventLine(const Event& event) {
    return "event " + std::string(eventName(event.id)) + "(" + cli::joinedArguments(event, ", ") + ")";
}

class Host {
public:
    explicit Host(Options options) : options_(std::move(options)), peer_(windowClassName) {}

    int run() {
        const auto onEvent = [this](const Event& event) {
            writeLine(eventLine(event));
            if (options_.acceptAll && event.id == idConnectionRequest) accept(event.ConId, std::nullopt);
        };
        const auto onEventError = [](const std::string& why) { writeLine("error: " + why); };
        if (const auto failure = peer_.start(options_.title, onEvent, onEventError)) {
            switch (failure->step) {
                case Peer::Step::window: return fail("cannot create the host window");
                case Peer::Step::com:
                case Peer::Step::control: return fail("cannot create the control: " + hresultText(failure->hr));
                case Peer::Step::sink: return fail("cannot advise the event sink: " + hresultText(failure->hr));
                case Peer::Step::init: reportInit(failure->hr); return 1;
            }
        }
        reportInit(S_OK);
        if (options_.trace) trace(true);
        writeLine("ready " + std::to_string(peer_.windowNumber()));
        if (!startInput()) return fail("cannot read the script");
        loop();
        return 0;
    }

private:
    static int fail(const std::string& why) {
        writeLine("error: " + why);
        return 1;
    }

    void reportInit(HRESULT hr) {
        writeLine("init(" + quoted(utf16(options_.title)) + ", " + std::to_string(peer_.windowNumber()) + ") -> " +
                  resultText(hr));
    }

    bool startInput() {
        if (options_.scriptFile) return peer_.readInputFile(*options_.scriptFile);
        peer_.startInput();
        return true;
    }

    void loop() {
        while (!finished_) {
            // What has arrived, without waiting.
            peer_.pump(Clock::now());
            if (peer_.stopped()) break;
            if (waitUntil_) {
                peer_.pumpUntil(*waitUntil_);
                waitUntil_.reset();
                continue;
            }
            if (const auto line = peer_.takeLine()) {
                execute(*line);
                continue;
            }
            if (peer_.inputEnded()) break;
            peer_.pump();
        }
    }

    void execute(const std::string& line) {
        const std::u16string text = cli::fromUtf8(line);
        const ParsedLine parsed = parseScriptLine(text);
        if (!parsed.error.empty()) {
            writeLine("error: " + parsed.error + ": " + quoted(text));
            return;
        }
        if (!parsed.command) return;
        const Command& command = *parsed.command;
        switch (command.verb) {
            case Verb::send: sendUnitData(command.title, *command.text); break;
            case Verb::open: openConnection(command.id, command.title, command.text); break;
            case Verb::accept: accept(command.id, command.text); break;
            case Verb::data: sendData(command.id, *command.text); break;
            case Verb::close: closeConnection(command.id, command.text); break;
            case Verb::trace: trace(command.on); break;
            case Verb::wait: waitUntil_ = Clock::now() + std::chrono::milliseconds(command.milliseconds); break;
            case Verb::quit: writeLine("quit() -> " + resultText(peer_.quit())); break;
            case Verb::exit: finished_ = true; break;
        }
    }

    // ---- the control's methods, one line each --------------------------

    void sendUnitData(const std::u16string& title, const std::u16string& text) {
        // The control hands back the text as the code page carried it.
        std::u16string sent;
        const Answer answer = peer_.sendUnitData(title, text, &sent);
        writeLine("sendUnitData(" + quoted(title) + ", " + quoted(text) + ") -> " + resultText(answer) +
                  (sent == text ? "" : "; data now " + quoted(sent)));
    }

    void openConnection(LONG ConId, const std::u16string& title, const std::optional<std::u16string>& text) {
        const Answer answer = peer_.openConnection(ConId, title, text);
        writeLine("openConnection(" + std::to_string(ConId) + ", " + quoted(title) + optionalShown(text) + ") -> " +
                  resultText(answer));
    }

    void accept(LONG ConId, const std::optional<std::u16string>& text) {
        const Answer answer = peer_.accept(ConId, text);
        writeLine("Accept(" + std::to_string(ConId) + optionalShown(text) + ") -> " + resultText(answer));
    }

    void sendData(LONG ConId, const std::u16string& text) {
        const Answer answer = peer_.sendData(ConId, text);
        writeLine("sendData(" + std::to_string(ConId) + ", " + quoted(text) + ") -> " + resultText(answer));
    }

    void closeConnection(LONG ConId, const std::optional<std::u16string>& text) {
        const Answer answer = peer_.closeConnection(ConId, text);
        writeLine("closeConnection(" + std::to_string(ConId) + optionalShown(text) + ") -> " + resultText(answer));
    }

    void trace(bool on) {
        writeLine(std::string("Trace(") + (on ? "True" : "False") + ") -> " + resultText(peer_.trace(on)));
    }

    Options options_;
    Peer peer_;
    bool finished_ = false;
    std::optional<Clock::time_point> waitUntil_;
};

}  // namespace

}  // namespace kvos::script

int wmain(int argc, wchar_t** argv) {
    auto options = kvos::script::parseArguments(argc, argv);
    if (!options) {
        std::fputs("usage: kvos-script-host.exe TITLE [--trace] [--accept-all] [--script FILE]\n", stderr);
        return 2;
    }
    return kvos::script::Host(std::move(*options)).run();
}
