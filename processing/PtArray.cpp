#include "processing/PtArray.h"

#include <new>

bool PtArray::Build(uint32_t n)
{
    // Value-initialised: every byte of every record is zero (spare, index and valid read 0).
    m_pPtArray.reset(new (std::nothrow) ProcessedPoint[n]());
    if (!m_pPtArray && n > 0) {
        // Nothing is held any more: a capacity kept beside a null block would let the next
        // append or read land in unowned memory.
        m_nPtCount = 0;
        m_nWritePos = 0;
        m_nPtCapacity = 0;
        return false;
    }
    m_nPtCount = 0;
    m_nPtCapacity = n;
    return true;
}

bool PtArray::Append(const ProcessedPoint& point)
{
    if (!m_pPtArray || m_nWritePos >= m_nPtCapacity)
        return false;
    m_pPtArray[m_nWritePos++] = point;
    if (m_nWritePos > m_nPtCount)
        m_nPtCount = m_nWritePos;
    return true;
}

void PtArray::EndPass()
{
    if (m_nWritePos < m_nPtCount)
        m_nPtCount = m_nWritePos;
}

bool PtArray::SetCount(uint32_t count)
{
    if (count > m_nPtCapacity)
        return false;
    m_nPtCount = count;
    return true;
}
