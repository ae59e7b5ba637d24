/*
 * Picks the diagnostics password setting and configures the shared guikit password dialog for it;
 * the entry itself is handled by that base class.
 */
#include "point_viewer/window/PasswordDlg.h"

#include <cstdlib>

namespace pollenar {

namespace {

constexpr int kIdCancel = 2;
// The installation's diagnostics password, as its SHA-256 digest (never in the clear).
constexpr const char* kDefaultPasswordDigest = "sha256:Vms3XpmpjqS3hmSCmOzMZhtckDBcFmM55wUbz/oBX5c=";

}  // namespace

std::string PasswordDlg::PasswordFromEnvironment()
{
    const char* setting = std::getenv(kSettingName);
    // An empty variable counts as unset, so blanking it brings back the default digest and not an
    // empty password. The value is copied into a string, since later changes to the environment
    // can invalidate getenv's pointer.
    return setting && *setting ? std::string(setting) : std::string(kDefaultPasswordDigest);
}

PasswordDlg::PasswordDlg(const std::string& password, MessageSink* logger, QWidget* parent)
    : guikit::PasswordDlg(password, logger,
                          {.prompt = "Enter Password for Diagnostics Mode",
                           .centredPrompt = false,
                           .entryName = "1000",
                           .buttons = false,
                           .size = QSize(340, 100),
                           .what = "Scan diagnostics",
                           .refusalCaption = "Pollenar",
                           .cancelCode = kIdCancel,
                           .runModal = [](QDialog& dialog) { return dialog.exec(); }},
                          parent)
{
}

}  // namespace pollenar
