/*
 * Bounds and formats the service process's diagnostics before they reach a LogWriter. LineBudget
 * is a token bucket; RefusedLoginLog holds one per kind of refused login under its mutex and
 * builds a line only after the budget lets it through. Install sets the assertion policy and
 * points a process-wide hook at one AssertionDigest. Each assertion event then passes through
 * DigestHook to Take, which counts reports by text, and on to the trace dispatcher. Take relies on
 * the stack arriving as the next event on the same thread, which the two thread-locals track
 * between calls.
 */
#include "service/process_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common/assertion.h"
#include "core/common/trace.h"

namespace Service {

namespace {

// The digest the assertion hook feeds; set once by Install.
AssertionDigest* g_digest = nullptr;

// The digest whose report this thread took last, while its stack is still to come.
thread_local const AssertionDigest* t_stackOf = nullptr;
// Whether the awaited stack belongs to a first report and is to be written.
thread_local bool t_writeStack = false;

void DigestHook(int level, unsigned facility, unsigned code, const char* text)
{
    // g_digest is set before the hook is installed, so it is not null here.
    g_digest->Take(text);
    Common::TraceAssertionEvent(level, facility, code, text);
}

} // namespace

void WriteToStandardError(const std::string& text)
{
    // write may take only part of the text, so the loop continues from where it stopped. EINTR
    // retries; any other failure, or a write of zero bytes, drops the rest.
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t now = write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (now < 0 && errno == EINTR)
            continue;
        if (now <= 0)
            return; // nowhere to tell
        written += static_cast<size_t>(now);
    }
}

LineBudget::LineBudget(unsigned burst, std::chrono::steady_clock::duration interval)
    : m_burst(burst), m_interval(interval), m_tokens(burst)
{
}

bool LineBudget::Take(std::chrono::steady_clock::time_point now, uint64_t& heldBack)
{
    // Refills by elapsed time over the interval, capped at the burst. Example with burst 10 and
    // interval 6 s: from 0 tokens, 3 s later gives 0.5 (refused), and 6 s gives 1 (one line). A
    // time not after m_last adds nothing and leaves m_last, so no span is counted twice.
    if (m_started && now > m_last)
        m_tokens = std::min(
            m_burst, m_tokens + static_cast<double>((now - m_last).count()) / static_cast<double>(m_interval.count()));
    if (!m_started || now > m_last)
        m_last = now;
    m_started = true;
    if (m_tokens < 1) {
        ++m_heldBack;
        return false;
    }
    m_tokens -= 1;
    // The refused count goes out with the line that is let through, then starts over.
    heldBack = m_heldBack;
    m_heldBack = 0;
    return true;
}

std::string QuoteForLog(const std::string& text, size_t maxBytes)
{
    std::string quoted = "\"";
    // The cut is by bytes and can split a multi-byte character. Each byte is escaped alone, so
    // "a\"" becomes "a\x22" inside the quotes.
    const size_t shown = std::min(text.size(), maxBytes);
    for (size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            quoted += static_cast<char>(byte);
        } else {
            char escaped[5];
            // Five bytes hold a backslash, 'x', two hex digits and the terminator.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            quoted += escaped;
        }
    }
    quoted += '"';
    if (shown < text.size())
        quoted += "...";
    return quoted;
}

// One budget per Kind, in the enum's order, as Write indexes them.
RefusedLoginLog::RefusedLoginLog(LogWriter writer)
    : m_writer(writer), m_budgets{{kRefusedLoginBurst, kRefusedLoginInterval},
                                  {kRefusedLoginBurst, kRefusedLoginInterval},
                                  {kRefusedLoginBurst, kRefusedLoginInterval},
                                  {kRefusedLoginBurst, kRefusedLoginInterval}}
{
}

void RefusedLoginLog::Report(const std::string& user, const std::string& peer)
{
    ReportAt(user, peer, std::chrono::steady_clock::now());
}

void RefusedLoginLog::ReportBusy(const std::string& user, const std::string& peer)
{
    ReportBusyAt(user, peer, std::chrono::steady_clock::now());
}

void RefusedLoginLog::ReportSessionLimit(const std::string& user, const std::string& peer, size_t limit)
{
    ReportSessionLimitAt(user, peer, limit, std::chrono::steady_clock::now());
}

void RefusedLoginLog::ReportSessionNotStarted(const std::string& user, const std::string& peer, int error)
{
    ReportSessionNotStartedAt(user, peer, error, std::chrono::steady_clock::now());
}

void RefusedLoginLog::ReportAt(const std::string& user, const std::string& peer,
                               std::chrono::steady_clock::time_point now)
{
    // The text is a lambda, so the quoting is done only for lines the budget lets through.
    Write(Kind::Refused, now,
          [&] { return "refused the login of user " + QuoteForLog(user, kLoggedUserBytes) + " from " + peer; });
}

void RefusedLoginLog::ReportBusyAt(const std::string& user, const std::string& peer,
                                   std::chrono::steady_clock::time_point now)
{
    Write(Kind::Busy, now, [&] {
        return user.empty()
            ? "answered busy to a connection from " + peer
            : "answered busy to the login of user " + QuoteForLog(user, kLoggedUserBytes) + " from " + peer;
    });
}

void RefusedLoginLog::ReportSessionLimitAt(const std::string& user, const std::string& peer, size_t limit,
                                           std::chrono::steady_clock::time_point now)
{
    Write(Kind::SessionLimit, now, [&] {
        return "refused a session to user " + QuoteForLog(user, kLoggedUserBytes) + " from " + peer +
            ": the user has as many sessions open as the service allows (" + std::to_string(limit) + ")";
    });
}

void RefusedLoginLog::ReportSessionNotStartedAt(const std::string& user, const std::string& peer, int error,
                                                std::chrono::steady_clock::time_point now)
{
    Write(Kind::SessionNotStarted, now, [&] {
        return "answered busy to the login of user " + QuoteForLog(user, kLoggedUserBytes) + " from " + peer +
            ": cannot start a thread for its session: " + std::strerror(error);
    });
}

void RefusedLoginLog::Write(Kind kind, std::chrono::steady_clock::time_point now,
                            const std::function<std::string()>& what)
{
    // Indexed by Kind; the names must follow the enum's order.
    static const char* const kHeldBack[] = {"refused logins", "busy answers", "refused sessions",
                                            "sessions not started"};
    uint64_t heldBack = 0;
    {
        // Only the budget is under the lock. The text is built and the writer is called after it
        // is released.
        Common::LockGuard guard(m_lock);
        if (!m_budgets[static_cast<size_t>(kind)].Take(now, heldBack))
            return;
    }
    std::string line = "objpatcher-service: " + what();
    if (heldBack > 0)
        line += " (and " + std::to_string(heldBack) + " more " + kHeldBack[static_cast<size_t>(kind)] + " not shown)";
    m_writer(line + "\n");
}

AssertionDigest::AssertionDigest(LogWriter writer) : m_writer(writer)
{
}

void AssertionDigest::Take(const char* text)
{
    // A null text counts as an empty report.
    const std::string report = text ? text : "";
    // The first event on this thread after a report is that report's stack. It is consumed once
    // and not counted.
    if (t_stackOf == this) {
        t_stackOf = nullptr;
        if (t_writeStack && !report.empty())
            m_writer(report + "\n");
        return;
    }
    uint64_t count = 0;
    {
        Common::LockGuard guard(m_lock);
        auto found = m_counts.find(report);
        if (found == m_counts.end())
            found = m_counts.size() < kAssertionPlaces ? m_counts.emplace(report, 0).first
                                                       : m_counts.try_emplace("(other places)", 0).first;
        count = ++found->second;
    }
    t_stackOf = this;
    t_writeStack = count == 1;
    if (count == 1)
        m_writer(report + "\n");
    else if ((count & (count - 1)) == 0)
        m_writer("objpatcher-service: " + std::to_string(count) + " times so far: " + report + "\n");
}

void AssertionDigest::Install(AssertionDigest& digest)
{
    const char* policy = std::getenv("QUORVAN_SAFE_ASSERT");
    // A non-empty policy set by the user is left alone, and no hook is installed.
    if (policy && *policy)
        return;
    // The policy is set before the hook, so reports reach the event hook instead of being written
    // directly.
    setenv("QUORVAN_SAFE_ASSERT", "debug event stack", 1);
    g_digest = &digest;
    Common::SetAssertionEventHook(&DigestHook);
}

} // namespace Service
