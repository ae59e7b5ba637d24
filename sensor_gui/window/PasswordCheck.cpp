/*
 * Sorts each entry in a fixed order: empty, then matching, then failed. Only the failed branch
 * raises the count that the limit test reads, so blank entries use up no attempt.
 */
#include "sensor_gui/window/PasswordCheck.h"

#include "utils/MessageSink.h"

PasswordCheck::PasswordCheck(std::string expected, int maxFailures, std::string what, MessageSink* logger)
    : expected_(std::move(expected)), maxFailures_(maxFailures), what_(std::move(what)), logger_(logger)
{
}

bool PasswordCheck::ConstantTimeEquals(std::string_view a, std::string_view b)
{
    // Every byte of the longer text is looked at, so the time says nothing about the password.
    const size_t length = std::max(a.size(), b.size());
    // Starts at 1 on unequal lengths because the zero padding below would otherwise make "ab"
    // equal to "ab" followed by a zero byte.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

PasswordCheck::Outcome PasswordCheck::Check(std::string_view entered)
{
    if (entered.empty() && !expected_.empty())
        return Outcome::NoAttempt;
    if (ConstantTimeEquals(entered, expected_))
        return Outcome::Accepted;
    ++failures_;
    if (logger_)
        logger_->LogMessageLevel(kLevelWarning, "%s: wrong password entered (failed attempt %d)", what_.c_str(), failures_);
    // With a limit of 3, failures 1 and 2 give Refused, later ones RefusedLastAttempt; an accepted
    // entry does not reset the count.
    if (maxFailures_ > 0 && failures_ >= maxFailures_)
        return Outcome::RefusedLastAttempt;
    return Outcome::Refused;
}
