#pragma once
// The rule behind the password dialogs: an entry is accepted only when it equals the expected
// password exactly (case-sensitive), compared in time that does not depend on where the first
// difference lies; an empty entry is no attempt; failures are counted up to a limit. The typed
// text is never kept beyond the check, logged or shown.
//
// The expected password may be stored as its SHA-256 digest instead of in the clear:
// "sha256:" followed by the digest of the password's bytes in base64 (hexadecimal would not fit
// a parameter value's 63 characters), e.g. from
// `printf %s 'secret' | openssl dgst -sha256 -binary | base64`. An unsalted digest keeps the
// password out of sight of whoever reads the file, not from a search through short passwords.
// A digest that is not 32 bytes long is reported once: no entry could ever match it.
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
    static constexpr std::string_view kDigestPrefix = "sha256:";


private:
    std::string expected_;  // the password, or its digest in base64 without padding
    bool digest_ = false;
    int maxFailures_;
    std::string what_;
    MessageSink* logger_;
    int failures_ = 0;
};
