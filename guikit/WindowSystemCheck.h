#pragma once
// A window program started where no window system can be reached (no display, a display that
// does not answer, a platform plugin that cannot start) says so on one line of standard error
// that starts with the program's name, and ends with exit status 1, instead of Qt's several
// lines and an abort. Held while the QApplication is made: the window system is looked for
// there. Qt's messages of those moments are kept back; when a window system was found they
// follow on standard error as they came.
// Header-only, so the programs that use it link nothing more for it.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace guikit {

class WindowSystemCheck {
public:
    explicit WindowSystemCheck(const char* program)
    {
        Program() = program;
        Held().clear();
        m_previous = qInstallMessageHandler(&Handle);
    }
    ~WindowSystemCheck()
    {
        qInstallMessageHandler(m_previous);
        for (const std::string& text : Held())
            std::fprintf(stderr, "%s\n", text.c_str());
        Held().clear();
    }
    WindowSystemCheck(const WindowSystemCheck&) = delete;
    WindowSystemCheck& operator=(const WindowSystemCheck&) = delete;

private:
    static std::string& Program()
    {
        static std::string program;
        return program;
    }
    static std::vector<std::string>& Held()
    {
        static std::vector<std::string> held;
        return held;
    }
    // The first message's category and text: the platform's reason when it gives up.
    static std::string& First()
    {
        static std::string first;
        return first;
    }
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        const std::string line = text.simplified().toStdString();
        const bool named = context.category && std::string(context.category) != "default";
        if (type != QtFatalMsg) {
            if (Held().empty())
                First() = named ? std::string(context.category) + ": " + line : line;
            Held().push_back(text.toStdString());
            return;
        }
        // The first thing the platform said is why; Qt's closing words only say that it gave up.
        const QByteArray display = qgetenv("DISPLAY");
        const std::string where = display.isEmpty() ? "DISPLAY is not set" : "DISPLAY=" + display.toStdString();
        const std::string why = Held().empty() ? line : First();
        std::fprintf(stderr, "%s: no window system could be reached, so no window can open (%s; %s)\n",
                     Program().c_str(), where.c_str(), why.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }

    QtMessageHandler m_previous = nullptr;
};

}  // namespace guikit
