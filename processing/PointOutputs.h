#pragma once
// The LAS and KLR outputs of a processed recording behind the PointOutput seam.
#include "processing/LasFile.h"
#include "processing/PointFileWriter.h"
#include "processing/PointOutput.h"

class MessageSink;

class LasOutput final : public PointOutput {
public:
    explicit LasOutput(MessageSink* logger = nullptr) : m_las(logger) {}
    const char* Name() const override { return "LAS"; }
    bool Enabled(const ProcessingSettings& settings) const override { return settings.WriteLas != 0; }
    bool Write(const OutputContext& context, const PtArray& points) override;

private:
    LasFile m_las;
};

class KlrOutput final : public PointOutput {
public:
    explicit KlrOutput(MessageSink* logger = nullptr) : m_writer(logger) {}
    const char* Name() const override { return "KLR"; }
    bool Enabled(const ProcessingSettings& settings) const override { return settings.WriteKlr != 0; }
    bool Write(const OutputContext& context, const PtArray& points) override;

private:
    PointFileWriter m_writer;
};
