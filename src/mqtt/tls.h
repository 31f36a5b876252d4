// TLS to the broker: Schannel on Windows, with the broker's certificate
// checked against a CA file or the user's certificate store, and its name
// against the name the client asked for.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mqtt/socket.h"

namespace mqtt {

struct TlsOptions {
    // PEM certificates of the CAs to trust; empty: the user's store.
    std::string caFile;
    // The name the broker's certificate must bear; empty: the host.
    std::string serverName;
};

// A TLS connection over `socket`, handshake done and the broker's
// certificate checked; nothing and why in `error` otherwise, with
// `refused` set when the certificate itself was refused (trying again gets
// the same answer). Natively there is no TLS: every attempt is refused.
std::unique_ptr<ByteStream> startTls(Socket socket, const std::string& host, const TlsOptions& options,
                                     std::chrono::milliseconds timeout, std::string& error, bool& refused);

}  // namespace mqtt
