// Text made safe for an HTML page: the one escaper of the client's status page and the server's
// pages.
#pragma once
#include <string>

// `text` with &, <, >, " and ' written as the entities &amp; &lt; &gt; &quot; &#39;, so that it
// stands as text inside an element or a quoted attribute; null gives an empty text.
std::string VarnHtmlEscape(const char* text);
inline std::string VarnHtmlEscape(const std::string& text) { return VarnHtmlEscape(text.c_str()); }
