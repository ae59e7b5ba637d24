#pragma once
// The processing program's LAS and KLR outputs of a processed recording behind the PointOutput
// seam: which files a recording gets (RecordingOutputs.h: by the settings' OutputVariants plain,
// "_u" alone, or "_u" and "_s"), where they go (the target folder at the recording's place
// below the source folder) and the intensity full scale, the processing program's 780 counts unless the program running
// the pipeline has its own. The formats themselves are LasWriter and KlrWriter.
#include "processing/PointOutput.h"
#include "processing/PointScale.h"
#include "processing/RecordingOutputs.h"

class MessageSink;

class LasOutput final : public PointOutput {
public:
    explicit LasOutput(MessageSink* logger = nullptr, PointScale scale = kProcessingPointScale)
        : m_logger(logger), m_scale(scale)
    {}
    const char* Name() const override { return OutputOf(OutputKind::Las).name; }
    bool Enabled(const ProcessingSettings& settings) const override { return OutputOn(settings, OutputOf(OutputKind::Las)); }
    bool Write(const OutputContext& context, const PtArray& points) override;

private:
    MessageSink* m_logger;
    PointScale m_scale;
};

class KlrOutput final : public PointOutput {
public:
    explicit KlrOutput(MessageSink* logger = nullptr, PointScale scale = kProcessingPointScale)
        : m_logger(logger), m_scale(scale)
    {}
    const char* Name() const override { return OutputOf(OutputKind::Klr).name; }
    bool Enabled(const ProcessingSettings& settings) const override { return OutputOn(settings, OutputOf(OutputKind::Klr)); }
    bool Write(const OutputContext& context, const PtArray& points) override;

private:
    MessageSink* m_logger;
    PointScale m_scale;
};
