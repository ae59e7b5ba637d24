#include "point_viewer/PtArray.h"

#include "utils/MessageSink.h"

namespace pollenar {

bool PtArray::Build(uint32_t n)
{
    Log(m_trace, kLevelInfo, "\n++++++++++++++++ PtArray::Build() ptCnt = %u    +++++++++++++++++++++++++\n", n);
    if (!PointArray::Build(n)) {
        Log(m_trace, kLevelInfo, "++++++++++++++++ PtArray::Build() m_pPtArray is NULL trying to allocate %u points\n", n);
        return false;
    }
    ZeroRecords();
    return true;
}

}  // namespace pollenar
