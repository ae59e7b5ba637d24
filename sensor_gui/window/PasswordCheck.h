#pragma once
// The rule behind the password dialogs: an entry is accepted only when it equals the expected
// password exactly (case-sensitive), compared in time that does not depend on where the first
// difference lies; an empty entry is no attempt; failures are counted up to a limit. The typed
// text is never kept beyond the check, logged or shown.
#include <cstdint>
#include <string>
#include <string_view>

class MessageSink;

class PasswordCheck {
public:
    enum class Outcome { NoAttempt, Accepted, Refused, RefusedLastAttempt };

    // maxFailures 0: no limit. The logger hears of failures without the text typed.
    PasswordCheck(std::string expected, int maxFailures, std::string what, MessageSink* logger);

    Outcome Check(std::string_view entered);
    int Failures() const { return failures_; }

    static bool ConstantTimeEquals(std::string_view a, std::string_view b);

private:
    std::string expected_;
    int maxFailures_;
    std::string what_;
    MessageSink* logger_;
    int failures_ = 0;
};
