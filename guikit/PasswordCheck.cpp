/*
 * Decides whether an entry matches the expected password and counts the failures. The constructor
 * settles once whether the expected text is a digest and strips its prefix and padding; Check then
 * brings each entry into the same form, so a single comparison serves both cases.
 */
#include "guikit/PasswordCheck.h"

#include "utils/MessageSink.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>

namespace {

// What an entry is compared with: the entry itself, or its digest in base64 without padding
// when the expected password is stored as one.
std::string Comparable(std::string_view entered, bool digest)
{
    if (!digest)
        return std::string(entered);
    // The padding is left out because the constructor strips it from the stored digest too: 32
    // bytes make 43 base64 characters plus one '='.
    const QByteArray hash = QCryptographicHash::hash(
        QByteArray(entered.data(), static_cast<qsizetype>(entered.size())), QCryptographicHash::Sha256);
    return hash.toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals).toStdString();
}

}  // namespace

PasswordCheck::PasswordCheck(std::string expected, int maxFailures, std::string what, MessageSink* logger)
    : expected_(std::move(expected)), maxFailures_(maxFailures), what_(std::move(what)), logger_(logger)
{
    if (expected_.starts_with(kDigestPrefix)) {
        digest_ = true;
        expected_.erase(0, kDigestPrefix.size());
        while (expected_.ends_with('='))
            expected_.pop_back();
        // Decoded only to check the length; the comparison uses the base64 text. A decoding error
        // yields an empty array, so malformed text is reported here as well.
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(expected_),
                                                        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (bytes.size() != 32 && logger_)
            logger_->LogMessageLevel(kLevelError, "%s: the stored password digest is no SHA-256 digest in base64",
                                     what_.c_str());
    }
}

bool PasswordCheck::ConstantTimeEquals(std::string_view a, std::string_view b)
{
    // Every byte of the longer text is looked at, so the time says nothing about the password.
    const size_t length = std::max(a.size(), b.size());
    // Unequal lengths must count by themselves: the shorter text is read as if padded with zeros,
    // so a text with an added zero byte would otherwise match.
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
    // An empty entry goes on to the comparison only when the expected password is itself empty and
    // in the clear; otherwise it returns without counting as a failure.
    if (entered.empty() && (digest_ || !expected_.empty()))
        return Outcome::NoAttempt;
    if (ConstantTimeEquals(Comparable(entered, digest_), expected_))
        return Outcome::Accepted;
    ++failures_;
    Log(logger_, kLevelWarning, "%s: wrong password entered (failed attempt %d)", what_.c_str(), failures_);
    // With a limit of 3, the first two failures give Refused, the third and later ones
    // RefusedLastAttempt. An accepted entry does not reset the count.
    if (maxFailures_ > 0 && failures_ >= maxFailures_)
        return Outcome::RefusedLastAttempt;
    return Outcome::Refused;
}
