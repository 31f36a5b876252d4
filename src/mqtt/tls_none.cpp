/*
 * Answers every request for TLS with null and a fixed error; the Socket passed in ends with the
 * call.
 */
#include "mqtt/tls.h"

namespace mqtt {

std::unique_ptr<ByteStream> startTls(Socket, const std::string&, const TlsOptions&, std::chrono::milliseconds, std::string& error,
                                     bool& refused) {
    error = "TLS to the broker is built only on Windows";
    refused = true;
    return nullptr;
}

}  // namespace mqtt
