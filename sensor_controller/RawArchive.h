#pragma once
// Raw recordings and their queue. Stand-in until the component is built: it takes the data object
// and initialises without starting anything.
class SensorData;

class RawArchive {
public:
    void SetHub(SensorData* data) { data_ = data; }
    bool Init() { return true; }

private:
    SensorData* data_ = nullptr;
};
