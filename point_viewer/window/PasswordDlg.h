#pragma once
// "Enter Password": guards the scan diagnostics. One attempt per opening: an entry equal to the
// diagnostics password ends with OK; any other entry, an empty one included, shows "Invalid
// Password!" and ends with cancel. The field is empty at every opening and cleared after every
// check, so an earlier entry never opens the diagnostics again. Enter checks the entry; Esc
// cancels; the focus leaving the field checks nothing.
//
// The password is the setting KVD_POLLENAR_DIAGNOSTICS_PASSWORD (plain text or
// "sha256:<base64 digest>", see PasswordCheck); without it the installation's default holds,
// kept here only as its digest.
#include <string>

#include "guikit/PasswordDlg.h"

class MessageSink;

namespace pollenar {

class PasswordDlg : public guikit::PasswordDlg {
    Q_OBJECT

public:
    static constexpr const char* kSettingName = "KVD_POLLENAR_DIAGNOSTICS_PASSWORD";
    // The setting, or the default password's digest when it is unset or empty.
    static std::string PasswordFromEnvironment();

    // DoModal: IDOK (1) when the entry matched, IDCANCEL (2) otherwise.
    explicit PasswordDlg(const std::string& password, MessageSink* logger = nullptr, QWidget* parent = nullptr);
};

}  // namespace pollenar
