/*
 * Picks a head's three ports and checks address text with inet_pton, which resolves no names.
 */
#include "twohead_gui/HeadPorts.h"

#include <arpa/inet.h>

HeadPorts HeadPorts::Default(int head)
{
    return head == 1 ? HeadPorts{2001, 2003, 2005} : HeadPorts{2002, 2004, 2006};
}

bool IsHeadAddress(const std::string& text)
{
    in_addr address{};
    return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &address) == 1;
}
