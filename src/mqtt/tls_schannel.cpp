/*
 * Runs a TLS 1.2 client over a connected socket through Schannel and judges the broker's
 * certificate itself. startTls makes the stream and runs handshake, which trades tokens with the
 * broker and then calls checkCertificate: trust of the chain first, then the name. After that,
 * read gathers ciphertext in encrypted_ until decrypt can open a record, and write sends one
 * sealed record at a time from record_. Both buffers outlive a call, so bytes left over from the
 * handshake and records sent in part are carried on by the next call. seal needs the sizes that a
 * finished handshake fills in, so read and write must come after it.
 */
#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "mqtt/tls.h"

namespace mqtt {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Clamped at zero, so a deadline that has passed gives a wait of nothing and not a negative one.
// The cast drops fractions: 0.9 ms left counts as 0.
std::chrono::milliseconds left(Deadline deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
}

// Security statuses are negative as a long; the cast to unsigned prints them in their usual form.
// "0x", eight digits and the terminating zero take 11 of the 16 characters.
std::string hexStatus(long status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

// Host names are ASCII (an international name travels in its ASCII form).
std::wstring wide(const std::string& text) { return {text.begin(), text.end()}; }

// Flag 0 closes the store without forcing out contexts that are still referenced, so a chain built
// from it keeps its certificates.
struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using unique_store = std::unique_ptr<void, StoreCloser>;
struct CertFreer {
    void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using unique_cert = std::unique_ptr<const CERT_CONTEXT, CertFreer>;
struct ChainFreer {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using unique_chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// The certificates of a PEM file, DER-encoded.
std::vector<std::vector<BYTE>> readPem(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    // An empty result comes with `error` set on each path of this function, and the caller relies
    // on that to tell failure.
    if (!in) return error = "cannot read the CA file " + path, std::vector<std::vector<BYTE>>{};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    static const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    std::vector<std::vector<BYTE>> certificates;
    // Text outside the markers is skipped, so a file may carry remarks between its certificates.
    // The search goes on from the END marker of the block just read.
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
        const std::size_t body = at + begin.size(), stop = text.find(end, body);
        if (stop == std::string::npos) break;
        const std::string base64 = text.substr(body, stop - body);
        DWORD size = 0;
        // The first call only measures, the second decodes into the buffer. A block that is not
        // base64 ends the scan; the certificates before it are kept.
        if (!CryptStringToBinaryA(base64.c_str(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) break;
        std::vector<BYTE> der(size);
        CryptStringToBinaryA(base64.c_str(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr);
        der.resize(size);
        certificates.push_back(std::move(der));
        at = stop;
    }
    if (certificates.empty()) error = "no certificate in the CA file " + path;
    return certificates;
}

// Owns the socket, the credentials and the security context for one connection. The handshake is
// run once, before the first read or write.
class SchannelStream : public ByteStream {
public:
    SchannelStream(Socket socket, std::string serverName) : socket_(std::move(socket)), serverName_(std::move(serverName)) {}
    ~SchannelStream() override { close(); }

    bool handshake(const TlsOptions& options, std::chrono::milliseconds timeout, std::string& error, bool& refused);

    ReadStatus read(Bytes& into, std::chrono::milliseconds timeout, std::string& error, Wakeup* wakeup = nullptr) override;
    WriteStatus write(std::span<const std::uint8_t> bytes, std::size_t& taken, std::chrono::milliseconds timeout,
                      std::string& error, Wakeup* wakeup = nullptr) override;
    void close() override;
    bool valid() const override { return socket_.valid(); }

private:
    bool sendToken(SecBuffer& token, std::chrono::milliseconds stall, std::string& error);
    bool seal(std::span<const std::uint8_t> plain, std::string& error);
    bool checkCertificate(const TlsOptions& options, std::string& error);
    // What decrypt made of the buffered bytes. `data` means that one record was used up, even if
    // it held no bytes for the caller; `needMore` that encrypted_ holds no whole record yet;
    // `closed` that the broker ended the session; `failed` that `error` says why.
    enum class Decrypted { data, needMore, closed, failed };
    Decrypted decrypt(Bytes& into, std::string& error);

    Socket socket_;
    // Sent to the broker as the name wanted, and later compared with the certificate.
    std::string serverName_;
    CredHandle credentials_{};
    CtxtHandle context_{};
    // Tell close which handles there are to release; it clears them, so a second close, as from
    // the destructor, releases nothing twice.
    bool haveCredentials_ = false, haveContext_ = false;
    // Header, trailer and largest payload of a record, known once the handshake is done; seal lays
    // out its buffer by them.
    SecPkgContext_StreamSizes sizes_{};
    Bytes encrypted_;  // received, not yet decrypted
    // The record being written: the socket may take it in parts, and the
    // plaintext it holds counts as taken once all of it went.
    Bytes record_;
    // How much of record_ the socket has taken, header and trailer included.
    std::size_t recordSent_ = 0;
    // The plaintext length inside record_, reported as taken when the last byte of the record has
    // gone.
    std::size_t recordPlain_ = 0;
};

// Sends what Schannel wants the broker to have. No token counts as success. Schannel allocated the
// buffer, as ISC_REQ_ALLOCATE_MEMORY asks, so it is freed here whether or not the send worked.
bool SchannelStream::sendToken(SecBuffer& token, std::chrono::milliseconds stall, std::string& error) {
    if (!token.pvBuffer || token.cbBuffer == 0) return true;
    const bool sent = socket_.writeAll({static_cast<const std::uint8_t*>(token.pvBuffer), token.cbBuffer}, stall, error);
    FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return sent;
}

// Each round hands Schannel the bytes received and sends its answer, until it reports SEC_E_OK.
// `refused` is written only after that, by the certificate check; an earlier failure leaves it as
// the caller set it. The deadline covers all rounds together, so a broker that trickles bytes
// cannot stretch the time spent waiting for it.
bool SchannelStream::handshake(const TlsOptions& options, std::chrono::milliseconds timeout, std::string& error, bool& refused) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    SCHANNEL_CRED wanted{};
    wanted.dwVersion = SCHANNEL_CRED_VERSION;
    wanted.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // The certificate is checked here, against the CA file when there is one.
    wanted.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                                       &wanted, nullptr, nullptr, &credentials_, &expiry);
    if (status != SEC_E_OK) return error = "TLS: no Schannel credentials (" + hexStatus(status) + ")", false;
    haveCredentials_ = true;

    // ISC_REQ_ALLOCATE_MEMORY obliges sendToken to free each token; ISC_REQ_MANUAL_CRED_VALIDATION
    // leaves the certificate to checkCertificate.
    const DWORD requested = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                            ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
    DWORD granted = 0;
    bool first = true, needMore = false;
    while (true) {
        // The first round has no input, as the client speaks first. Later ones read only when
        // nothing is buffered or Schannel found the message cut short; bytes left from the last
        // round are tried before waiting, since the broker may have nothing more to send.
        if (!first && (needMore || encrypted_.empty())) {
            std::string readError;
            const auto got = socket_.read(encrypted_, left(deadline), readError);
            if (got == ReadStatus::timeout) return error = "TLS: the broker did not finish the handshake in time", false;
            if (got != ReadStatus::data)
                return error = "TLS: the broker closed the connection during the handshake" +
                               (readError.empty() ? std::string() : " (" + readError + ")"),
                       false;
        }
        // Schannel rewrites these descriptors, and encrypted_ may have moved while growing, so
        // they are set up afresh each round. The empty second buffer is where it reports input
        // that it did not use.
        SecBuffer in[2] = {{static_cast<unsigned long>(encrypted_.size()), SECBUFFER_TOKEN, encrypted_.data()}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in}, outDesc{SECBUFFER_VERSION, 1, out};
        // The first call has no context to pass in and creates context_; later calls pass it in
        // and continue it.
        status = InitializeSecurityContextA(&credentials_, first ? nullptr : &context_, const_cast<char*>(serverName_.c_str()), requested, 0,
                                            0, first ? nullptr : &inDesc, 0, first ? &context_ : nullptr, &outDesc, &granted, &expiry);
        if (first) haveContext_ = true;
        first = false;
        // A message cut short uses up nothing: encrypted_ stays as it is and the next read must
        // add to it.
        needMore = status == SEC_E_INCOMPLETE_MESSAGE;
        if (needMore) continue;
        // Goes out before the status is looked at, because a token may come along with SEC_E_OK
        // and the loop ends there.
        if (!sendToken(out[0], left(deadline), error)) return false;
        // Only the count of unused bytes is taken, and they are the tail of the input. With 1500
        // bytes in and 200 extra, the first 1300 are erased. After the last round such a tail is
        // already application data, which the first read decrypts.
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
            encrypted_.erase(encrypted_.begin(), encrypted_.end() - static_cast<std::ptrdiff_t>(in[1].cbBuffer));
        else if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)
            encrypted_.clear();
        if (status == SEC_E_OK) break;
        if (status != SEC_I_CONTINUE_NEEDED) return error = "TLS: the handshake failed (" + hexStatus(status) + ")", false;
    }
    QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    // Each failure of the check counts as a refusal, a CA file that cannot be read included.
    refused = !checkCertificate(options, error);
    return !refused;
}

// The broker's certificate and the certificates it sent to link it to a CA,
// and the CAs of the file.
unique_store chainStore(const CERT_CONTEXT& server, const std::vector<std::vector<BYTE>>& authorities) {
    unique_store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    // The enumeration frees the context handed back to it, so the loop must not free `c` itself;
    // the store receives its own copy.
    for (const CERT_CONTEXT* c = nullptr; (c = CertEnumCertificatesInStore(server.hCertStore, c));)
        CertAddCertificateContextToStore(static_cast<HCERTSTORE>(store.get()), c, CERT_STORE_ADD_ALWAYS, nullptr);
    // Being in this store only lets the chain engine find a CA and link up to it. It grants no
    // trust; checkChainTrust decides that.
    for (const auto& der : authorities)
        CertAddEncodedCertificateToStore(static_cast<HCERTSTORE>(store.get()), X509_ASN_ENCODING, der.data(),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr);
    return store;
}

// Built for server authentication, so that a certificate whose extended key
// usage leaves it out is marked not valid for the usage.
unique_chain buildChain(const CERT_CONTEXT& server, HCERTSTORE store) {
    LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    // Success means only that a chain was built, not that it is good: the faults found are in its
    // TrustStatus and in that of each element. The null time stands for now.
    if (!CertGetCertificateChain(nullptr, &server, nullptr, store, &para, 0, nullptr, &built)) return nullptr;
    return unique_chain(built);
}

// Compares the whole encoding byte for byte, so a CA reissued with the same name and key does not
// match the older copy in the file.
bool isOneOf(const CERT_CONTEXT& cert, const std::vector<std::vector<BYTE>>& authorities) {
    return std::any_of(authorities.begin(), authorities.end(), [&](const std::vector<BYTE>& der) {
        return der.size() == cert.cbCertEncoded && std::memcmp(der.data(), cert.pbCertEncoded, der.size()) == 0;
    });
}

// A name that does not fit is cut to 255 characters, and a missing one gives empty quotes.
std::string subjectOf(const CERT_CONTEXT& cert) {
    char name[256] = "";
    CertGetNameStringA(&cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    return "\"" + std::string(name) + "\"";
}

// The date in UTC, so near midnight it may differ from the local one.
std::string dateOf(const FILETIME& time) {
    SYSTEMTIME utc{};
    FileTimeToSystemTime(&time, &utc);
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", utc.wYear, utc.wMonth, utc.wDay);
    return text;
}

// Why one certificate of the chain is refused, from the errors the chain
// engine found in it; empty when none of them.
std::string elementRefusal(const CERT_CHAIN_ELEMENT& element, bool isBroker) {
    // One certificate can have several errors; the first match below is the one reported. An
    // untrusted root or a partial chain alone falls through to the empty result, so that
    // checkChainTrust can word it for the chain as a whole.
    const CERT_CONTEXT& cert = *element.pCertContext;
    const DWORD errors = element.TrustStatus.dwErrorStatus;
    const std::string who = isBroker ? "the broker's certificate" : "the issuer " + subjectOf(cert) + " of the broker's certificate";
    // The trust bit does not say which end of the period was missed; CertVerifyTimeValidity does,
    // negative for a certificate whose time has not come.
    if (errors & CERT_TRUST_IS_NOT_TIME_VALID)
        return CertVerifyTimeValidity(nullptr, cert.pCertInfo) < 0
                   ? who + " is not yet valid (from " + dateOf(cert.pCertInfo->NotBefore) + ")"
                   : who + " has expired (on " + dateOf(cert.pCertInfo->NotAfter) + ")";
    if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS)
        return isBroker ? who + " breaks its basic constraints" : "the broker's certificate is issued by " + subjectOf(cert) + ", which is not a CA";
    if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return who + " is not for server authentication (extended key usage)";
    if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return who + " bears a signature that does not verify";
    if (errors & CERT_TRUST_IS_REVOKED) return who + " is revoked";
    // Where the chain ends is the caller's to judge.
    if (errors & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN})
        return who + " is refused (chain status " + hexStatus(static_cast<long>(errors)) + ")";
    return {};
}

// Every error of the chain refuses it, but for the untrusted root that a CA
// file stands for: the file is trusted in place of the user's store, and
// only for a root it holds.
bool checkChainTrust(const CERT_CHAIN_CONTEXT& chain, const std::vector<std::vector<BYTE>>& authorities,
                     const std::string& caFile, std::string& error) {
    // The code below takes element 0 as the broker's certificate and the last one as the root, so
    // an empty chain must end here.
    if (chain.cChain == 0 || chain.rgpChain[0]->cElement == 0)
        return error = "TLS: cannot build the broker certificate's chain", false;
    const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
    DWORD errors = chain.TrustStatus.dwErrorStatus;
    if (!authorities.empty()) {
        const CERT_CONTEXT& root = *simple.rgpElement[simple.cElement - 1]->pCertContext;
        // Both tests are needed: the chain must end in a certificate of the file, and that end
        // must be a true root. A file with just an intermediate CA leaves the chain partial if its
        // root is not found, and is refused.
        if (!isOneOf(root, authorities) || (errors & CERT_TRUST_IS_PARTIAL_CHAIN))
            return error = "TLS: the broker's certificate is not issued by a CA of " + caFile + " (unknown CA)", false;
        // Only this one bit is forgiven. If the untrusted root was the sole error, nothing is left
        // and the chain passes; if a certificate has expired as well, that error stays and refuses
        // it below.
        errors &= ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT};
    }
    if (errors == CERT_TRUST_NO_ERROR) return true;
    // From the broker's certificate up towards the root, so a fault in its own certificate is
    // named before one in an issuer.
    for (DWORD i = 0; i < simple.cElement; ++i) {
        const std::string why = elementRefusal(*simple.rgpElement[i], i == 0);
        if (!why.empty()) return error = "TLS: " + why, false;
    }
    // Reached only without a CA file: with one, a partial chain has returned above and the
    // untrusted root bit is cleared.
    if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
        return error = "TLS: the broker's certificate is issued by an unknown CA", false;
    // For errors that the chain as a whole reports but none of its elements does.
    return error = "TLS: the broker's certificate is refused (chain status " + hexStatus(static_cast<long>(errors)) + ")", false;
}

// The address when the name asked for is an IP address, in network order
// (4 or 16 bytes); empty for a host name.
std::vector<BYTE> ipAddressOf(const std::string& name) {
    // InetPtonA returns 1 only for a well-formed address, so a host name such as "localhost" fails
    // both attempts and gives the empty result.
    in_addr v4{};
    if (InetPtonA(AF_INET, name.c_str(), &v4) == 1) return {reinterpret_cast<BYTE*>(&v4), reinterpret_cast<BYTE*>(&v4) + sizeof v4};
    in6_addr v6{};
    if (InetPtonA(AF_INET6, name.c_str(), &v6) == 1) return {reinterpret_cast<BYTE*>(&v6), reinterpret_cast<BYTE*>(&v6) + sizeof v6};
    return {};
}

// An address is matched against the certificate's IP address entries only:
// a DNS entry or a common name spelling the address proves nothing, and the
// SSL policy knows only names.
bool bearsIpAddress(const CERT_CONTEXT& cert, const std::vector<BYTE>& address) {
    const CERT_EXTENSION* names =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert.pCertInfo->cExtension, cert.pCertInfo->rgExtension);
    if (!names) return false;
    CERT_ALT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    // With CRYPT_DECODE_ALLOC_FLAG the function allocates the decoded list itself, which is why
    // LocalFree releases it below.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, names->Value.pbData, names->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < info->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = info->rgAltEntry[i];
        // The length is compared first, which keeps memcmp within the entry and stops a 4-byte
        // address from matching part of a 16-byte one.
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
                std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
    }
    LocalFree(info);
    return found;
}

// Settles in turn that there is a certificate, that its chain is trusted, and that it bears the
// name; each step returns with its own reason in `error`. The chain has to pass checkChainTrust
// first, because the policy call at the end is told to overlook an unknown CA when a CA file is
// used.
bool SchannelStream::checkCertificate(const TlsOptions& options, std::string& error) {
    const CERT_CONTEXT* presented = nullptr;
    if (QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &presented) != SEC_E_OK || !presented)
        return error = "TLS: the broker presented no certificate", false;
    // The query hands over a reference that the caller must free; the wrapper does so on each
    // return below.
    const unique_cert server(presented);

    std::vector<std::vector<BYTE>> authorities;
    if (!options.caFile.empty()) {
        authorities = readPem(options.caFile, error);
        // From here on an empty list means "trust the user's store", so a CA file that gives no
        // certificate must stop here and not fall back to that store.
        if (authorities.empty()) return false;
    }
    const unique_store store = chainStore(*server, authorities);
    const unique_chain chain = buildChain(*server, static_cast<HCERTSTORE>(store.get()));
    if (!chain) return error = "TLS: cannot build the broker certificate's chain", false;
    if (!checkChainTrust(*chain, authorities, options.caFile, error)) return false;

    const std::string mismatch = "TLS: the broker's certificate is not for " + serverName_ + " (name mismatch)";
    const std::vector<BYTE> address = ipAddressOf(serverName_);
    // For an IP address this is the whole name check, as the policy below then gets no name.
    if (!address.empty() && !bearsIpAddress(*server, address)) return error = mismatch, false;
    // The trust is settled above; the policy checks the name, and what else
    // the system holds a server's certificate to.
    std::wstring name = wide(serverName_);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // The policy would refuse a root that the system does not know, even one that checkChainTrust
    // has just found in the CA file. Without a CA file nothing is overlooked.
    ssl.fdwChecks = authorities.empty() ? 0 : SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    // Points into `name`, which must live until the policy call is done. A null name leaves the
    // name check out.
    ssl.pwszServerName = address.empty() ? name.data() : nullptr;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    // A false return means that the check could not be made; the verdict on the certificate is in
    // dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict))
        return error = "TLS: cannot check the broker's certificate", false;
    if (verdict.dwError == 0) return true;
    if (static_cast<unsigned long>(verdict.dwError) == static_cast<unsigned long>(CERT_E_CN_NO_MATCH)) return error = mismatch, false;
    return error = "TLS: the broker's certificate is refused (" + hexStatus(verdict.dwError) + ")", false;
}

// Opens at most one record, in place in encrypted_, appends its plaintext to `into` and keeps the
// bytes behind it for the next call.
SchannelStream::Decrypted SchannelStream::decrypt(Bytes& into, std::string& error) {
    if (encrypted_.empty()) return Decrypted::needMore;
    // Schannel needs four buffers here: it turns the one holding the input into header, data and
    // trailer, and uses the spare for what follows the record.
    SecBuffer buffers[4] = {{static_cast<unsigned long>(encrypted_.size()), SECBUFFER_DATA, encrypted_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
    // encrypted_ is kept whole, so the next socket read can complete the record.
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::needMore;
    if (status == SEC_I_CONTEXT_EXPIRED) return Decrypted::closed;
    if (status != SEC_E_OK) return error = "TLS: cannot decrypt (" + hexStatus(status) + ")", Decrypted::failed;
    // The extra buffer points into encrypted_, so the tail is copied out before encrypted_ is
    // replaced. With 160 bytes buffered and a first record of 100, the last 60 become the new
    // encrypted_.
    Bytes rest;
    for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
            const auto* plain = static_cast<const std::uint8_t*>(b.pvBuffer);
            into.insert(into.end(), plain, plain + b.cbBuffer);
        }
        if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
            const auto* tail = static_cast<const std::uint8_t*>(b.pvBuffer);
            rest.assign(tail, tail + b.cbBuffer);
        }
    }
    encrypted_ = std::move(rest);
    return Decrypted::data;
}

// Appends to `into` and returns data only when it has grown. The timeout covers the whole call,
// however many socket reads a record takes.
ByteStream::ReadStatus SchannelStream::read(Bytes& into, std::chrono::milliseconds timeout, std::string& error, Wakeup* wakeup) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    const std::size_t before = into.size();
    while (true) {
        // A record may hold no data (an alert, a ticket): read on for one that does.
        Decrypted got;
        // Opens all whole records already received before going back to the socket, as it could
        // wait for bytes that are here already.
        while ((got = decrypt(into, error)) == Decrypted::data)
            if (into.size() > before && encrypted_.empty()) return ReadStatus::data;
        // Plaintext gained in this call is handed over first, even if the record behind it was
        // incomplete, ended the session or failed.
        if (into.size() > before) return ReadStatus::data;
        if (got == Decrypted::closed) return ReadStatus::closed;
        if (got == Decrypted::failed) return ReadStatus::error;
        // Ciphertext goes to encrypted_, not to the caller. On a timeout a record received in part
        // stays there for the next call.
        const ReadStatus raw = socket_.read(encrypted_, left(deadline), error, wakeup);
        if (raw != ReadStatus::data) return raw;
    }
}

// Makes one record of the front of `plain`, encrypted in place between room for header and
// trailer. Longer input is cut: with a limit of 16384, 40000 bytes put 16384 in this record and
// leave 23616 for later writes.
bool SchannelStream::seal(std::span<const std::uint8_t> plain, std::string& error) {
    const std::size_t chunk = std::min<std::size_t>(plain.size(), sizes_.cbMaximumMessage);
    record_.resize(sizes_.cbHeader + chunk + sizes_.cbTrailer);
    std::memcpy(record_.data() + sizes_.cbHeader, plain.data(), chunk);
    SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record_.data()},
                            {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record_.data() + sizes_.cbHeader},
                            {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record_.data() + sizes_.cbHeader + chunk},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
    if (status != SEC_E_OK) {
        // write takes a record_ that is not empty for one ready to send, so a failed one must not
        // stay behind.
        record_.clear();
        return error = "TLS: cannot encrypt (" + hexStatus(status) + ")", false;
    }
    // The trailer can turn out shorter than the room kept for it; only the bytes in use may be
    // sent.
    record_.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    recordSent_ = 0;
    recordPlain_ = chunk;
    return true;
}

// Sends from one record per call. While a record is part sent, `bytes` is not looked at, so the
// caller must offer the same data again until `taken` covers it. Say 100 bytes make a record of
// 129 and the socket takes 50: `taken` is 0. The next call sends the other 79 and reports 100.
ByteStream::WriteStatus SchannelStream::write(std::span<const std::uint8_t> bytes, std::size_t& taken,
                                              std::chrono::milliseconds timeout, std::string& error, Wakeup* wakeup) {
    taken = 0;
    if (record_.empty() && !seal(bytes, error)) return WriteStatus::error;
    std::size_t sent = 0;
    const WriteStatus status = socket_.write(std::span(record_).subspan(recordSent_), sent, timeout, error, wakeup);
    recordSent_ += sent;
    if (recordSent_ == record_.size()) {
        taken = recordPlain_;
        record_.clear();
        recordSent_ = recordPlain_ = 0;
    }
    return status;
}

void SchannelStream::close() {
    if (haveContext_) {
        // Tell the broker with a close_notify, as TLS asks, unless a record
        // went only in part; only what the socket takes at once, so that a
        // frozen broker holds nothing up.
        if (socket_.valid() && record_.empty()) {
            // The control token only marks the context for shutdown; the
            // InitializeSecurityContextA call after it produces the message to send.
            DWORD type = SCHANNEL_SHUTDOWN;
            SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
            SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
            if (ApplyControlToken(&context_, &controlDesc) == SEC_E_OK) {
                SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
                SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
                DWORD granted = 0;
                TimeStamp expiry;
                InitializeSecurityContextA(&credentials_, &context_, nullptr,
                                           ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                               ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM,
                                           0, 0, nullptr, 0, &context_, &outDesc, &granted, &expiry);
                std::string ignored;
                // The outcome is dropped, as the connection ends either way; sendToken still frees
                // the buffer.
                sendToken(out, std::chrono::milliseconds::zero(), ignored);
            }
        }
        // The context goes before the credentials it was made with, and the socket last, since the
        // farewell above still needs it.
        DeleteSecurityContext(&context_);
        haveContext_ = false;
    }
    if (haveCredentials_) {
        FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
    }
    socket_.close();
}

}  // namespace

// Takes the socket over for good: on failure the stream is destroyed on return, which closes it.
std::unique_ptr<ByteStream> startTls(Socket socket, const std::string& host, const TlsOptions& options,
                                     std::chrono::milliseconds timeout, std::string& error, bool& refused) {
    auto stream = std::make_unique<SchannelStream>(std::move(socket), options.serverName.empty() ? host : options.serverName);
    // handshake leaves `refused` alone when it fails before the certificate check, so it must
    // start out false.
    refused = false;
    if (!stream->handshake(options, timeout, error, refused)) return nullptr;
    return stream;
}

}  // namespace mqtt
