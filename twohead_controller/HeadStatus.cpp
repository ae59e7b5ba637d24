/*
 * Copies the status block whole, so no Write or Update lands midway.
 */
#include "twohead_controller/HeadStatus.h"

void HeadStatus::CopyBlock(Block& out)
{
    lock_.Wait(INFINITE);
    out = block_;
    lock_.Release();
}
