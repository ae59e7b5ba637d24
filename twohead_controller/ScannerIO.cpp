#include "twohead_controller/ScannerIO.h"

#include "twohead_controller/HeadStatus.h"
#include "utils/MessageSink.h"

ScannerIO::ScannerIO(devices::DaqDriver& daq, MessageSink* logger, HeadStatus& status)
    : daq_(daq), logger_(logger), status_(status)
{
}

ScannerIO::~ScannerIO() = default;

bool ScannerIO::Init(const HeadParameters& params)
{
    params_ = params;
    return false;
}

bool ScannerIO::Prepare(const NXGuiConfig& config, const HeadParameters& params)
{
    config_ = config;
    params_ = params;
    return false;
}

bool ScannerIO::Arm() { return false; }

bool ScannerIO::ReadLine(std::span<float>) { return false; }

std::vector<float> ScannerIO::Sweep() const { return {}; }
