#pragma once
// The sensor's calibration values from the text file "calibration.cfg" in "C:\KVD\CAL" (under
// KVD_ROOT): range timing (T1, FF), scanner voltage scales, temperature compensation and head
// geometry. Lines are KEY = number; a '/' before the key makes a comment. Each read scans the
// whole file for its own keys; a key the file lacks leaves its value as the read started it
// (the record's zero unless the caller set it). Nothing is written.
#include <string>
#include <string_view>

class MessageSink;

struct TimeCal {
    double FF = 0.0;
    double T1 = 0.0;  // ns
};

struct AnalogCal {
    double AZ_AO_DEG_TO_V = 0.0;
    double AZ_AI_V_TO_DEG = 0.0;
    double EL_AO_DEG_TO_V = 0.0;
    double EL_AI_V_TO_DEG = 0.0;
};

struct TempCompCal {
    float Slope = 0.0f;
    float Offset = 0.0f;
};

struct GeometryCal {
    float X_OFFSET_M = 0.0f;
    float Y_OFFSET_M = 0.0f;
    float Z_OFFSET_M = 0.0f;
    float AZ_OFFSET_DEG = 0.0f;
    float EL_OFFSET_DEG = 0.0f;
    float FRONT_GLASS_TO_MIRROR_CENTER_M = 0.0f;
    float FRONT_GLASS_TO_FRONT_SENSOR_M = 0.0f;
};

class CalibrationFile {
public:
    static constexpr const char* kPath = "C:\\KVD\\CAL\\calibration.cfg";
    static constexpr std::size_t kLinePiece = 127;  // longer lines are taken in pieces

    explicit CalibrationFile(MessageSink* logger = nullptr) : logger_(logger) {}

    bool ReadAll(TimeCal& time, AnalogCal& analog, TempCompCal& temp) const;
    bool ReadTimeCal(TimeCal& out) const;
    bool ReadT1FF(double& t1, double& ff) const;
    bool ReadAnalogCal(AnalogCal& out) const;
    bool ReadInputScales(double& azAiVToDeg, double& elAiVToDeg) const;
    bool ReadAnalogKeys(AnalogCal& out) const;
    bool ReadTempComp(TempCompCal& out) const;
    bool ReadTempCompSlope(float& slope) const;
    bool ReadGeometry(GeometryCal& out) const;

    // Index of the first letter or digit; npos when a '/' comes first or there is none.
    static std::size_t FindKeyStart(std::string_view line);
    // The number after the first '=' from `from`: digits, '.', blanks and '-' (at most 63).
    static bool ParseValue(std::string_view line, std::size_t from, double& value);

private:
    struct Key {
        const char* name;
        double* d;
        float* f;
    };
    bool Scan(const Key* keys, std::size_t count, const char* openError) const;

    MessageSink* logger_;
};
