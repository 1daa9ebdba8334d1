/*
 * qvxml.h - reading the core's XML documents with a strict XML parser.
 *
 * The core's documents (status, settings, memory) begin with "<?xml ?>", a
 * declaration without a version. TinyXML accepts it; strict parsers (expat,
 * libxml2, Python's ElementTree) reject the whole document. That text is the
 * core's contract and does not change, so hand a strict parser the part after
 * the declaration instead:
 *
 *     size_t length;
 *     const char *body = qv_xml_body(data, size, &length);
 *     XML_Parse(parser, body, (int)length, 1);
 *
 * Header-only, plain C (C99 and later) and C++, needs only <stddef.h> and
 * <string.h>. Does not copy: the result points into the document.
 */
#ifndef QVSERVER_QVXML_H
#define QVSERVER_QVXML_H

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The part of `text` (`length` bytes, no terminating zero needed) after an
 * XML declaration "<?xml ... ?>" and the white space after it; `*bodyLength`
 * receives its length. A document without a declaration is returned whole.
 * A declaration that never ends leaves nothing (`*bodyLength` 0). */
static inline const char *qv_xml_body(const char *text, size_t length, size_t *bodyLength) {
    static const char open[] = "<?xml";
    size_t i;
    if (text == NULL) {
        *bodyLength = 0;
        return text;
    }
    /* "<?xml" followed by white space or "?>": not a processing instruction
     * such as "<?xml-stylesheet". */
    if (length < sizeof open - 1 || memcmp(text, open, sizeof open - 1) != 0 ||
        (length > sizeof open - 1 && text[sizeof open - 1] != ' ' &&
         text[sizeof open - 1] != '\t' && text[sizeof open - 1] != '\r' &&
         text[sizeof open - 1] != '\n' && text[sizeof open - 1] != '?')) {
        *bodyLength = length;
        return text;
    }
    for (i = sizeof open - 1; i + 1 < length; ++i) {
        if (text[i] == '?' && text[i + 1] == '>') {
            i += 2;
            while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                                  text[i] == '\n'))
                ++i;
            *bodyLength = length - i;
            return text + i;
        }
    }
    *bodyLength = 0;
    return text + length;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QVSERVER_QVXML_H */
