#pragma once
// The processing program's LAS and KLR outputs of a processed recording behind the PointOutput
// seam: which files a recording gets (the settings' OutputVariants: plain, "_u" alone, or "_u"
// and "_s"), where they go (the target folder at the recording's place below the source folder)
// and the program's full scale of 780 counts. The formats themselves are LasWriter and KlrWriter.
#include "processing/PointOutput.h"

class MessageSink;

class LasOutput final : public PointOutput {
public:
    explicit LasOutput(MessageSink* logger = nullptr) : m_logger(logger) {}
    const char* Name() const override { return "LAS"; }
    bool Enabled(const ProcessingSettings& settings) const override { return settings.WriteLas != 0; }
    bool Write(const OutputContext& context, const PtArray& points) override;

private:
    MessageSink* m_logger;
};

class KlrOutput final : public PointOutput {
public:
    explicit KlrOutput(MessageSink* logger = nullptr) : m_logger(logger) {}
    const char* Name() const override { return "KLR"; }
    bool Enabled(const ProcessingSettings& settings) const override { return settings.WriteKlr != 0; }
    bool Write(const OutputContext& context, const PtArray& points) override;

private:
    MessageSink* m_logger;
};
