#pragma once
// Where a component's messages go. Every program has one logger (the controller's status
// reporter, a GUI's message logger, the console); shared code such as the waveform processor
// only knows this interface, so each program plugs in its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum MessageLevel : uint8_t { kLevelInfo = 0, kLevelWarning = 1, kLevelError = 2 };

class MessageSink {
public:
    virtual ~MessageSink() = default;

    // printf-style, as every component calls them. The formatted text is handed on whole;
    // how it is split, queued or shown is the sink's business.
    void LogMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogMessageLevel(uint8_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A text that arrives with a message kind of its own (a controller's text packet), passed
    // on as it stands. Sinks without kinds take the kind as a level.
    void LogTextOfKind(uint8_t kind, std::string_view text) { PostTextOfKind(kind, text); }

protected:
    friend void Log(MessageSink* sink, uint8_t level, const char* format, ...);

    // Plain messages (no level) and messages with a level arrive here already formatted.
    virtual void PostText(std::string_view text) = 0;
    virtual void PostTextLevel(uint8_t level, std::string_view text) = 0;
    virtual void PostTextOfKind(uint8_t kind, std::string_view text) { PostTextLevel(kind, text); }
};

// The one way a component logs: a component without a logger passes null and the message is
// dropped, so no caller needs a check of its own.
void Log(MessageSink* sink, uint8_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Prints every message on standard output; the controllers' logger before a GUI connects,
// and the default of the command-line tools.
class ConsoleSink final : public MessageSink {
protected:
    void PostText(std::string_view text) override;
    void PostTextLevel(uint8_t level, std::string_view text) override;
};

// Keeps messages for a logger that does not exist yet, and hands them on once it does.
class HeldMessages final : public MessageSink {
public:
    bool Empty() const { return held_.empty(); }
    // Every held message, in order, to `sink`; nothing is held afterwards.
    void HandOn(MessageSink& sink);

protected:
    void PostText(std::string_view text) override;
    void PostTextLevel(uint8_t level, std::string_view text) override;
    void PostTextOfKind(uint8_t kind, std::string_view text) override;

private:
    enum class Way : uint8_t { Plain, Level, Kind };
    struct Held {
        Way way;
        uint8_t value;  // the level or the kind
        std::string text;
    };
    std::vector<Held> held_;
};
