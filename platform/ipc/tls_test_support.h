// Test support of the TLS road: the test identity and plain ends of TLS
// connections.
//
// InstallTestIdentity (run once per test program before main, by including
// this header) makes one identity for the program: the in-process servers
// use it (ServiceIdentity::ProcessDefault), the service processes the tests
// start read its files (OBJPATCHER_SERVICE_KEY, OBJPATCHER_SERVICE_CERTIFICATE,
// in a folder of the program's own, mode 0600), and the clients, in process
// or started as the tool, pin its fingerprint (OBJPATCHER_SERVICE_FINGERPRINT).
// So no test reads or writes the known services file of the account running
// it, and a port reused by two services of a test run changes nothing.
//
// PlainEnd(tls) gives a socket of a socketpair whose other end a thread of
// its own pumps to and from the TLS stream: tests that speak the frames by
// hand keep doing so on a plain descriptor while the bytes travel in TLS.
// Closing the plain end closes the connection; the connection's end closes
// the plain end. ConnectTls makes the client's side (any key trusted), and
// AcceptTls the service's side of a test's own listener.
//
// LocalAddressOf(plain end) gives the local address of the TCP connection
// under it, as getsockname does for a socket.
//
// Threading: each pump is one detached thread owning its two sockets.
// Descriptors: the limit is raised to 65536 where the account may.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ipc/service_trust.h"
#include "platform/ipc/socket_io.h"
#include "platform/ipc/tls.h"

namespace IpcTesting {

inline constexpr const char* kServiceKeyVariable = "OBJPATCHER_SERVICE_KEY";
inline constexpr const char* kServiceCertificateVariable = "OBJPATCHER_SERVICE_CERTIFICATE";

inline std::shared_ptr<const Ipc::ServiceIdentity> InstallTestIdentity()
{
    static std::shared_ptr<const Ipc::ServiceIdentity> identity = [] {
        std::shared_ptr<const Ipc::ServiceIdentity> made;
        if (!Ipc::ServiceIdentity::Generate("objpatcher test service", made).IsSuccess())
            return made;
        Ipc::ServiceIdentity::SetProcessDefault(made);
        // A connection of the tests holds three descriptors here (its plain ends and its socket) beside
        // the server's: raise the limit where the account may.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max != RLIM_INFINITY && files.rlim_max < 65536) {
            const rlimit raised{65536, 65536};
            if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
                (void)setrlimit(RLIMIT_NOFILE, &files);
        } else if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            (void)setrlimit(RLIMIT_NOFILE, &files);
        }
        char folder[] = "/tmp/objpatcher-test-identity-XXXXXX";
        if (mkdtemp(folder)) {
            const std::string key = std::string(folder) + "/key.pem";
            const std::string certificate = std::string(folder) + "/certificate.pem";
            for (const auto& [path, text] :
                 {std::pair{key, made->KeyPem()}, std::pair{certificate, made->CertificatePem()}}) {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    (void)!write(fd, text.data(), text.size());
                    close(fd);
                }
            }
            setenv(kServiceKeyVariable, key.c_str(), 1);
            setenv(kServiceCertificateVariable, certificate.c_str(), 1);
            static const std::string removeLater = folder;
            std::atexit([] {
                (void)unlink((removeLater + "/key.pem").c_str());
                (void)unlink((removeLater + "/certificate.pem").c_str());
                (void)rmdir(removeLater.c_str());
            });
        }
        setenv(Ipc::kPinnedKeyVariable, made->Fingerprint().c_str(), 1);
        return made;
    }();
    return identity;
}

inline const bool kTestIdentityInstalled = InstallTestIdentity() != nullptr;

// Pumps bytes between `plain` and `tls` until either ends; owns both.
inline void PumpTls(Ipc::SocketHandle plain, Ipc::SocketHandle socket, std::unique_ptr<Ipc::TlsStream> tls)
{
    char buffer[16384];
    for (;;) {
        // What TLS holds decrypted already goes first: poll would not tell of it.
        for (;;) {
            size_t got = 0;
            const Ipc::TlsStream::Step step = tls->ReadSome(buffer, sizeof buffer, got);
            if (step == Ipc::TlsStream::Step::Failed || (step == Ipc::TlsStream::Step::Done && got == 0))
                return; // the connection ended: so does the plain end
            if (step != Ipc::TlsStream::Step::Done)
                break;
            for (size_t sent = 0; sent < got;) {
                const ssize_t now = send(plain.Get(), buffer + sent, got - sent, MSG_NOSIGNAL);
                if (now <= 0)
                    return;
                sent += static_cast<size_t>(now);
            }
        }
        pollfd waits[2] = {{plain.Get(), POLLIN, 0}, {socket.Get(), POLLIN, 0}};
        if (poll(waits, 2, -1) < 0)
            continue;
        if (waits[0].revents != 0) {
            const ssize_t got = recv(plain.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                // The test closed its end: so does the connection, after what was sent (no reset that would
                // drop it), what the peer still sends read and dropped for a while.
                (void)shutdown(socket.Get(), SHUT_WR);
                for (;;) {
                    pollfd wait{socket.Get(), POLLIN, 0};
                    if (poll(&wait, 1, 2000) <= 0 || recv(socket.Get(), buffer, sizeof buffer, 0) <= 0)
                        return;
                }
            }
            if (got > 0 &&
                !tls->Write(Ipc::ByteView(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(got)), {},
                            Ipc::kNoDeadline)
                     .IsSuccess())
                return;
        }
    }
}

// The local address of the TCP connection under each plain end made, by the
// plain end's descriptor (a descriptor used again is given its new one).
inline std::mutex& LocalAddressLock()
{
    static std::mutex lock;
    return lock;
}
inline std::map<int, sockaddr_storage>& LocalAddresses()
{
    static std::map<int, sockaddr_storage> addresses;
    return addresses;
}

// getsockname of `fd`, or of the TCP connection under it when it is a plain end; false when neither is known.
inline bool LocalAddressOf(int fd, sockaddr_storage& address)
{
    {
        std::lock_guard<std::mutex> guard(LocalAddressLock());
        const auto found = LocalAddresses().find(fd);
        if (found != LocalAddresses().end()) {
            address = found->second;
            return true;
        }
    }
    socklen_t size = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
}

struct Pump
{
    Ipc::SocketHandle plain;
    Ipc::SocketHandle socket;
    std::unique_ptr<Ipc::TlsStream> tls;
};

// The plain end of `tls` over `socket` (see above).
inline Ipc::SocketHandle PlainEnd(Ipc::SocketHandle socket, std::unique_ptr<Ipc::TlsStream> tls)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return Ipc::SocketHandle();
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&local), &localSize) == 0) {
        std::lock_guard<std::mutex> guard(LocalAddressLock());
        LocalAddresses()[ends[0]] = local;
    }
    // Tests hold thousands of connections: each pump gets a small stack.
    auto* pump = new Pump{Ipc::SocketHandle(ends[1]), std::move(socket), std::move(tls)};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            std::unique_ptr<Pump> owned(static_cast<Pump*>(argument));
            PumpTls(std::move(owned->plain), std::move(owned->socket), std::move(owned->tls));
            return nullptr;
        },
        pump);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        delete pump;
        close(ends[0]);
        return Ipc::SocketHandle();
    }
    return Ipc::SocketHandle(ends[0]);
}

// The client's side of a TLS connection on the connected `socket`, any key
// trusted; its plain end, or one that reads as ended when the handshake failed.
inline Ipc::SocketHandle ConnectTls(Ipc::SocketHandle socket)
{
    std::unique_ptr<Ipc::TlsStream> tls;
    Ipc::PeerCertificate peer;
    if (socket.Get() < 0)
        return socket;
    if (!Ipc::TlsStream::Connect(socket.Get(), "127.0.0.1", 0, {}, Ipc::Clock::now() + std::chrono::seconds(30), tls,
                                 peer)
             .IsSuccess()) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return Ipc::SocketHandle();
        close(ends[1]);
        return Ipc::SocketHandle(ends[0]);
    }
    return PlainEnd(std::move(socket), std::move(tls));
}

// The service's side of a connection accepted on `listener` (blocking), with
// the test identity; its plain end, or none when the handshake failed.
inline Ipc::SocketHandle AcceptTls(int listener)
{
    Ipc::SocketHandle socket(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (socket.Get() < 0)
        return socket;
    std::unique_ptr<Ipc::TlsStream> tls = Ipc::TlsStream::ForServer(*InstallTestIdentity(), socket.Get());
    const auto deadline = Ipc::Clock::now() + std::chrono::seconds(30);
    for (;;) {
        const Ipc::TlsStream::Step step = tls->Accept();
        if (step == Ipc::TlsStream::Step::Done)
            break;
        if (step == Ipc::TlsStream::Step::Failed || Ipc::Clock::now() >= deadline)
            return Ipc::SocketHandle();
        pollfd wait{socket.Get(), static_cast<short>(step == Ipc::TlsStream::Step::WantRead ? POLLIN : POLLOUT), 0};
        (void)poll(&wait, 1, 100);
    }
    return PlainEnd(std::move(socket), std::move(tls));
}

// The first flight of a client's handshake (its ClientHello record), as the tool sends it: what a
// handshake costs the service its most, for a peer that sends it again and again.
inline std::string FirstClientFlight()
{
    using namespace std::chrono_literals;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    std::thread client([fd = ends[0]] {
        std::unique_ptr<Ipc::TlsStream> tls;
        Ipc::PeerCertificate peer;
        (void)Ipc::TlsStream::Connect(fd, "127.0.0.1", 1, {}, Ipc::Clock::now() + 10s, tls, peer);
    });
    std::string record;
    char buffer[4096];
    // The record header gives its length.
    const auto wanted = [&record] {
        return size_t{5} + ((size_t{static_cast<uint8_t>(record[3])} << 8) | static_cast<uint8_t>(record[4]));
    };
    while (record.size() < 5 || record.size() < wanted()) {
        pollfd wait{ends[1], POLLIN, 0};
        if (poll(&wait, 1, 10000) <= 0)
            break;
        const ssize_t got = recv(ends[1], buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        record.append(buffer, static_cast<size_t>(got));
    }
    close(ends[1]); // the client's handshake ends
    client.join();
    close(ends[0]);
    return record;
}

} // namespace IpcTesting
