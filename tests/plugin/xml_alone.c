/* Includes only the XML helper: it must stand alone, in C and C++. */
#include "plugin/qvxml.h"

int xml_alone_check(void);
int xml_alone_check(void) {
    size_t length;
    const char *body = qv_xml_body("<?xml ?><a/>", 12, &length);
    return body[0] == '<' && length == 4;
}
