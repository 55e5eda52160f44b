// TLS handshakes one core of the service completes a second: the server's
// side of each handshake (TlsStream::ForServer and its Accept steps, as the
// gate runs them) on this thread, the clients' side (TlsStream::Connect, as
// the tool runs it) on another, over a socketpair each. Only this thread's
// CPU time counts, so the clients' work and the time this thread waits for
// their bytes do not. Prints the median of the rounds, for the service's
// P-256 key.
//
//   build/opt/bench/tls_handshake_bench [handshakes per round] [rounds]

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/thread_seconds.h"
#include "platform/ipc/tls.h"

namespace {

// The client ends waiting for their handshake, handed to the client thread.
class Queue
{
public:
    void Push(int fd)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_fds.push_back(fd);
        m_changed.notify_one();
    }
    int Pop()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return !m_fds.empty(); });
        const int fd = m_fds.front();
        m_fds.pop_front();
        return fd;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<int> m_fds;
};

} // namespace

int main(int argc, char** argv)
{
    const int perRound = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::shared_ptr<const Ipc::ServiceIdentity> identity;
    if (!Ipc::ServiceIdentity::Generate("bench", identity).IsSuccess())
        return 1;
    Queue clients;
    std::thread client([&clients] {
        for (;;) {
            const int fd = clients.Pop();
            if (fd < 0)
                return;
            std::unique_ptr<Ipc::TlsStream> tls;
            Ipc::PeerCertificate peer;
            (void)Ipc::TlsStream::Connect(fd, "127.0.0.1", 1, {}, Ipc::Clock::now() + std::chrono::seconds(10), tls,
                                          peer);
            tls.reset();
            close(fd);
        }
    });
    std::vector<double> rates;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        double busy = 0;
        for (int i = 0; i < perRound; ++i) {
            int ends[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
                return 1;
            clients.Push(ends[1]);
            const double start = Bench::ThreadSeconds();
            std::unique_ptr<Ipc::TlsStream> tls = Ipc::TlsStream::ForServer(*identity, ends[0]);
            // As the gate does, a step is taken once the socket is ready for it: the first once the
            // client's hello may be there.
            for (Ipc::TlsStream::Step step = Ipc::TlsStream::Step::WantRead;;) {
                pollfd wait{ends[0], static_cast<short>(step == Ipc::TlsStream::Step::WantRead ? POLLIN : POLLOUT), 0};
                const double waiting = Bench::ThreadSeconds();
                (void)poll(&wait, 1, 10000);
                busy -= Bench::ThreadSeconds() - waiting; // the wait's own CPU (the poll call) stays out
                step = tls->Accept();
                if (step == Ipc::TlsStream::Step::Done)
                    break;
                if (step == Ipc::TlsStream::Step::Failed) {
                    ++failed;
                    break;
                }
            }
            tls.reset();
            close(ends[0]);
            busy += Bench::ThreadSeconds() - start;
        }
        rates.push_back(perRound / busy);
        std::printf("round %d: %d handshakes, %.3f s of this thread's CPU: %.0f handshakes/s\n", round + 1, perRound,
                    busy, perRound / busy);
    }
    clients.Push(-1);
    client.join();
    std::printf("median: %.0f handshakes per second of one core (P-256 key, TLS 1.3, no resumption); %d failed\n",
                Bench::Median(rates), failed);
    return failed == 0 ? 0 : 1;
}
