// The XMP text layer: reading and in-place patching of rating and label
// (what other readers make of the forms it writes: XmpReaders).
#include "sync/xmp.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>
#include <chrono>
#include <fstream>
#include <string>

#include "support/harness.hpp"
#include "sync/xmp_suite.hpp"

namespace {

// The namespace URIs come from the xmp code itself, so the packets built here and the outputs
// expected of a patch carry the same URIs as the code under test.
const std::string kRdf(xmp::kRdfNs);
const std::string kXmp(xmp::kXmpNs);

// A packet with the given rdf:Description attributes and body.
std::string packet(const std::string& attrs, const std::string& body = "", const std::string& xmp_prefix = "xmp") {
  // The attributes are pasted straight after the closing quote of the namespace declaration, so a
  // caller's text has to begin with a blank. An empty body gives a self-closing rdf:Description,
  // any other body an open and close pair. The trailing comment and the end marker lie outside the
  // RDF, so a whole-text comparison after a patch also shows whether text out there was disturbed.
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF xmlns:rdf=\"" + kRdf + "\">\n"
         "  <rdf:Description rdf:about=\"\"\n    xmlns:" + xmp_prefix + "=\"" + kXmp + "\"" + attrs +
         (body.empty() ? "/>\n" : ">\n" + body + "\n  </rdf:Description>\n") +
         " </rdf:RDF>\n</x:xmpmeta>\n<!-- keep me -->\n<?xpacket end=\"w\"?>";
}

// One input with either the values it must give or the error code it must fail with. When error is
// set, rating and label are not looked at.
struct ReadCase {
  const char* name;
  std::string text;
  std::int32_t rating;
  std::string label;
  std::string error;  // empty: success
};

TEST(XmpValues, Table) {
  // An absent rating reads as 0 and an absent label as empty. Ratings run from -1 to 5, may carry
  // a sign, and may be written as a real if the fraction is all zeros: "+3" and "3.0" both give 3,
  // while "3.", "3.5" and "3 " fail. Repeats have to agree exactly, so "Red" beside "red" is a
  // conflict. Element text stops at the first child or comment, which is why "2", a comment and
  // "x" read as 2, and why the language alternative yields just the blank before rdf:Alt.
  const std::vector<ReadCase> cases = {
      {"attribute and element", packet(" xmp:Rating=\"3\"", "   <xmp:Label>Blue</xmp:Label>"), 3, "Blue", ""},
      {"neither", packet(""), 0, "", ""},
      {"other prefix", packet(" q:Rating='2' q:Label='Red'", "", "q"), 2, "Red", ""},
      {"equal duplicates", packet(" xmp:Rating=\"4\"", "<xmp:Rating>4</xmp:Rating>"), 4, "", ""},
      {"differing duplicates", packet(" xmp:Rating=\"4\"", "<xmp:Rating>5</xmp:Rating>"), 0, "", "XMP_DUPLICATE_CONFLICT"},
      {"differing labels", packet(" xmp:Label=\"Red\"", "<xmp:Label>red</xmp:Label>"), 0, "", "XMP_DUPLICATE_CONFLICT"},
      {"plus sign", packet(" xmp:Rating=\"+3\""), 3, "", ""},
      {"rejected", packet(" xmp:Rating=\"-1\""), -1, "", ""},
      {"space after", packet("", "<xmp:Rating>3 </xmp:Rating>"), 0, "", "XMP_INVALID_RATING"},
      {"line break before", packet("", "<xmp:Rating>\n3</xmp:Rating>"), 0, "", "XMP_INVALID_RATING"},
      {"whole-number real", packet(" xmp:Rating=\"3.0\""), 3, "", ""},
      {"rejected as a real", packet("", "<xmp:Rating>-1.00</xmp:Rating>"), -1, "", ""},
      {"fraction", packet(" xmp:Rating=\"3.5\""), 0, "", "XMP_INVALID_RATING"},
      {"dot without fraction", packet(" xmp:Rating=\"3.\""), 0, "", "XMP_INVALID_RATING"},
      {"real out of range", packet(" xmp:Rating=\"6.0\""), 0, "", "XMP_INVALID_RATING"},
      {"six", packet(" xmp:Rating=\"6\""), 0, "", "XMP_INVALID_RATING"},
      {"minus two", packet(" xmp:Rating=\"-2\""), 0, "", "XMP_INVALID_RATING"},
      {"lone sign", packet(" xmp:Rating=\"+\""), 0, "", "XMP_INVALID_RATING"},
      {"empty element", packet("", "<xmp:Rating></xmp:Rating>"), 0, "", "XMP_INVALID_RATING"},
      {"huge", packet(" xmp:Rating=\"99999999999\""), 0, "", "XMP_INVALID_RATING"},
      {"entities", packet(" xmp:Label=\"A &amp; &lt;B&gt; &quot;c&quot;\""), 0, "A & <B> \"c\"", ""},
      {"language alternative", packet("", "<xmp:Label> <rdf:Alt><rdf:li xml:lang=\"x-default\">Red</rdf:li></rdf:Alt></xmp:Label>"),
       0, " ", ""},
      {"not xml", "<x:xmpmeta", 0, "", "XMP_INVALID_XML"},
      {"unbound prefix", "<a:b/>", 0, "", "XMP_INVALID_XML"},
      {"doctype", "<!DOCTYPE x [<!ENTITY e \"5\">]><x xmlns:xmp=\"" + kXmp + "\" xmp:Rating=\"&e;\"/>", 0, "", "XMP_INVALID_XML"},
      {"rating in another namespace", "<x xmlns:o=\"http://other/\" o:Rating=\"9\"/>", 0, "", ""},
      {"element text cut by a comment", packet("", "<xmp:Rating>2<!--c-->x</xmp:Rating>"), 2, "", ""},
      {"cdata is text", packet("", "<xmp:Label><![CDATA[A<B]]></xmp:Label>"), 0, "A<B", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = xmp::values(c.text);
    // A failing row ends here, because a result without a value must not be dereferenced by the
    // checks below.
    if (!c.error.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), c.error);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->rating, c.rating);
    EXPECT_EQ(v->label, c.label);
  }
}

TEST(XmpValues, SizeLimit) {
  std::string big = packet(" xmp:Rating=\"1\"");
  // The 7 is the length of the comment's delimiters, four characters to open and three to close,
  // so packet and comment together come to exactly kMaxPacket bytes. XML allows a comment after
  // the root element, so the padded text still parses.
  std::string comment = "<!--" + std::string(xmp::kMaxPacket - big.size() - 7, 'x') + "-->";
  big += comment;
  big.resize(xmp::kMaxPacket, '\n');
  ASSERT_EQ(big.size(), xmp::kMaxPacket);
  EXPECT_EQ(xmp::values(big)->rating, 1);
  // One more line break is harmless as XML, so the error that follows can come from the length
  // alone. The limit is therefore inclusive: kMaxPacket bytes are read, kMaxPacket + 1 are
  // refused.
  big.push_back('\n');
  EXPECT_EQ(xmp::values(big).error(), "XMP_TOO_LARGE");
}

// One call of patch: the text to change, the rating and label to set, and what must come out. An
// empty label asks for the label to be removed, or not to be added.
struct PatchCase {
  const char* name;
  std::string text;
  std::uint8_t rating;
  std::string label;
  std::string expected;  // the whole output, or the error code
  // False unless a row says otherwise, so just the failing rows spell it out; it decides whether
  // expected is compared with the output or with the error.
  bool error = false;
};

TEST(XmpPatch, Table) {
  // A property that the text lacks arrives in a description of its own, which declares both
  // namespaces itself and so does not depend on the prefixes in force around it.
  const std::string add_both = "<rdf:Description xmlns:rdf=\"" + kRdf + "\" xmlns:xmp=\"" + kXmp +
                               "\" rdf:about=\"\" xmp:Rating=\"2\" xmp:Label=\"Green\"/>\n";
  const std::string plain = packet("");
  const std::string mixed = packet(" xmp:Rating=\"3\"", "   <xmp:Label>Blue</xmp:Label>");
  const std::string rating_only = packet(" xmp:Rating=\"1\"");
  // Builds the expected text for an addition. packet indents the closing RDF tag by one blank and
  // the insertion goes after that blank, so the new description takes over the indent and the
  // closing tag lands at the start of the next line.
  const auto at_rdf_end = [](const std::string& text, const std::string& insert) {
    std::string out = text;
    out.insert(out.rfind("</rdf:RDF>"), insert);
    return out;
  };
  // Existing properties are rewritten where they stand, and equal duplicates are all rewritten,
  // since changing one alone would create a conflict. A missing property goes into a new
  // description, using the prefix already found for the other one (xap in one row). Line breaks
  // and tabs in a label become character references, because an XML parser would turn them into
  // blanks inside an attribute and would fold a carriage return and line feed into one line feed
  // in element text. Shapes that cannot be replaced as plain text give an error.
  const std::vector<PatchCase> cases = {
      {"in place, everything else kept", mixed, 5, "Red",
       packet(" xmp:Rating=\"5\"", "   <xmp:Label>Red</xmp:Label>")},
      {"neither: one new description", plain, 2, "Green", at_rdf_end(plain, add_both)},
      {"rating only: label added", rating_only, 4, "Blue",
       at_rdf_end(packet(" xmp:Rating=\"4\""), "<rdf:Description xmlns:rdf=\"" + kRdf +
                                                   "\" xmlns:xmp=\"" + kXmp +
                                                   "\" rdf:about=\"\" xmp:Label=\"Blue\"/>\n")},
      {"quotes and spaces normalised, prefix kept", packet(" q:Rating = '1' q:Label='x'", "", "q"), 3, "",
       packet(" q:Rating=\"3\"", "", "q")},
      {"equal duplicates both rewritten", packet(" xmp:Rating=\"4\" xmp:Label=\"\"", "<xmp:Rating>4</xmp:Rating>"), 1, "",
       packet(" xmp:Rating=\"1\"", "<xmp:Rating>1</xmp:Rating>")},
      {"no label: the attribute goes", packet(" xmp:Rating=\"3\"\n    xmp:Label=\"Red\""), 3, "", packet(" xmp:Rating=\"3\"")},
      {"no label: the element goes with its line", mixed, 2, "", [&] {
         // Erases the line break before the element together with the element: 1 for the break, 3
         // blanks, 11 for the opening tag, 4 for Blue and 12 for the closing tag make 31. The
         // break after the element stays, so no blank line is left behind.
         std::string out = packet(" xmp:Rating=\"2\"", "   <xmp:Label>Blue</xmp:Label>");
         return out.erase(out.find("\n   <xmp:Label>"), 31);
       }()},
      {"no label: none added", plain, 1, "", at_rdf_end(plain, "<rdf:Description xmlns:rdf=\"" + kRdf + "\" xmlns:xmp=\"" +
                                                                 kXmp + "\" rdf:about=\"\" xmp:Rating=\"1\"/>\n")},
      {"older prefix: an added label uses it", packet(" xap:Rating=\"5\"", "", "xap"), 4, "Red",
       at_rdf_end(packet(" xap:Rating=\"4\"", "", "xap"), "<rdf:Description xmlns:rdf=\"" + kRdf + "\" xmlns:xap=\"" +
                                                              kXmp + "\" rdf:about=\"\" xap:Label=\"Red\"/>\n")},
      {"line break in a label", packet(" xmp:Rating=\"1\" xmp:Label=\"x\""), 1, "a\nb\r\tc",
       packet(" xmp:Rating=\"1\" xmp:Label=\"a&#10;b&#13;&#9;c\"")},
      {"line break in an element label", packet(" xmp:Rating=\"1\"", "<xmp:Label>x</xmp:Label>"), 1, "a\r\nb",
       packet(" xmp:Rating=\"1\"", "<xmp:Label>a&#13;&#10;b</xmp:Label>")},
      {"empty-element property", packet(" xmp:Label=\"a\"", "<xmp:Rating/>"), 0, "a", "XMP_INVALID_RATING", true},
      {"empty-element label", packet(" xmp:Rating=\"0\"", "<xmp:Label />"), 2, "Red",
       packet(" xmp:Rating=\"2\"", "<xmp:Label>Red</xmp:Label>")},
      {"escaped label", packet(" xmp:Rating=\"1\" xmp:Label=\"\""), 1, "A&B <\"c\"> 'd'",
       packet(" xmp:Rating=\"1\" xmp:Label=\"A&amp;B &lt;&quot;c&quot;&gt; 'd'\"")},
      {"comment between tags replaced", packet(" xmp:Rating=\"1\"", "<xmp:Label>a<!--x--></xmp:Label>"), 1, "b",
       packet(" xmp:Rating=\"1\"", "<xmp:Label>b</xmp:Label>")},
      {"language alternative", packet(" xmp:Rating=\"1\"", "<xmp:Label><rdf:Alt/></xmp:Label>"), 1, "Red",
       "XMP_COMPLEX_PROPERTY", true},
      {"property with attribute", packet(" xmp:Rating=\"1\"", "<xmp:Label rdf:parseType=\"Literal\">a</xmp:Label>"), 1,
       "Red", "XMP_COMPLEX_PROPERTY", true},
      {"conflict never rewritten", packet(" xmp:Rating=\"1\"", "<xmp:Rating>2</xmp:Rating>"), 1, "", "XMP_DUPLICATE_CONFLICT",
       true},
      {"no rdf", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>", 1, "", "XMP_NO_RDF", true},
      {"two rdf", "<x xmlns:rdf=\"" + kRdf + "\"><rdf:RDF></rdf:RDF><rdf:RDF></rdf:RDF></x>", 1, "", "XMP_MULTIPLE_RDF", true},
      {"empty rdf", "<x xmlns:rdf=\"" + kRdf + "\"><rdf:RDF/></x>", 1, "", "XMP_EMPTY_RDF", true},
      {"rdf under another prefix", "<r:RDF xmlns:r=\"" + kRdf + "\"></r:RDF>", 3, "",
       "<r:RDF xmlns:r=\"" + kRdf + "\"><rdf:Description xmlns:rdf=\"" + kRdf + "\" xmlns:xmp=\"" + kXmp +
           "\" rdf:about=\"\" xmp:Rating=\"3\"/>\n</r:RDF>"},
      {"declaration on an empty property", packet(" xmp:Rating=\"1\"", "<xmp:Label xmlns:xmp=\"" + kXmp + "\"/>"), 2, "a",
       "XMP_INVALID_XML", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = xmp::patch(c.text, c.rating, c.label);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.expected);
    // Reading the output back checks the meaning as well as the bytes: an escaped label has to
    // return as the very string that was passed in.
    auto back = xmp::values(*r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->rating, c.rating);
    EXPECT_EQ(back->label, c.label);
  }
}

// Other properties repeated by the top-level descriptions: a merge keeps the
// first of each, so only repeats written the same as the first are safe.
TEST(XmpDocument, OtherRepeatsThatDiffer) {
  const std::string dc = " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
  // A structured value, so that repeats are compared by their nested content and not just as plain
  // strings.
  const auto subject = [](const std::string& item) {
    return "<dc:subject><rdf:Bag><rdf:li>" + item + "</rdf:li></rdf:Bag></dc:subject>";
  };
  // A first description with `first` (attributes, then a body), and a second
  // one ending with `second`.
  const auto two = [&](const std::string& first, const std::string& second, const std::string& body = "") {
    // The second description is left open after its namespace declarations, so second has to
    // finish the tag itself: with "/>" when it holds attributes alone, or with ">", a body and the
    // closing tag.
    std::string text = packet(dc + first, body);
    const std::string again = "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"" + kXmp + "\"" + dc + second + "\n";
    return text.insert(text.find(" </rdf:RDF>"), again);
  };
  // Begins with ">" because it completes the tag that two leaves open.
  const auto bag = [&](const std::string& item) { return ">" + subject(item) + "</rdf:Description>"; };
  const std::string mm = " xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" xmlns:stRef=\"http://ns.adobe.com/xap/1.0/sType/ResourceRef#\"";
  // With rdf:parseType="Resource" the fields stand directly inside the element, without a nested
  // rdf:Description. The rows cover both spellings.
  const auto derived = [](const std::string& fields) {
    return "<xmpMM:DerivedFrom rdf:parseType=\"Resource\">" + fields + "</xmpMM:DerivedFrom>";
  };
  // Repeats are judged by value, not by form: quote style does not matter, and an attribute equals
  // an element with the same text. Fields are compared within one structure, so the same field
  // with different values in DerivedFrom and ManagedFrom is no conflict.
  const struct {
    const char* name;
    std::string text;
    bool differ;
  } cases[] = {
      {"equal attributes", two(" xmp:CreatorTool=\"A\"", " xmp:CreatorTool='A'/>"), false},
      {"differing attributes", two(" xmp:CreatorTool=\"A\"", " xmp:CreatorTool=\"B\"/>"), true},
      {"attribute and equal element", two(" xmp:CreatorTool=\"A\"", "><xmp:CreatorTool>A</xmp:CreatorTool></rdf:Description>"),
       false},
      {"equal structures", two("", bag("x"), subject("x")), false},
      {"differing structures", two("", bag("y"), subject("x")), true},
      {"equal ratings only", two(" xmp:Rating=\"2\"", " xmp:Rating=\"2\"/>"), false},
      {"one description", packet(dc + " xmp:CreatorTool=\"A\"", "<dc:title>t</dc:title>"), false},
      {"differing fields inside a structure", packet(mm, derived("<stRef:documentID>a</stRef:documentID><stRef:documentID>b</stRef:documentID>")), true},
      {"equal fields inside a structure", packet(mm, derived("<stRef:documentID>a</stRef:documentID><stRef:documentID>a</stRef:documentID>")), false},
      {"differing fields of a nested description",
       packet(mm, "<xmpMM:DerivedFrom><rdf:Description stRef:documentID=\"a\"><stRef:documentID>b</stRef:documentID></rdf:Description></xmpMM:DerivedFrom>"),
       true},
      {"the same field in two structures", packet(mm, derived("<stRef:documentID>a</stRef:documentID>") +
                                                           "<xmpMM:ManagedFrom rdf:parseType=\"Resource\"><stRef:documentID>b</stRef:documentID></xmpMM:ManagedFrom>"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A conflict among other properties is a flag on a document that was read successfully.
    // Differing ratings or labels, by contrast, make the read itself fail.
    auto d = xmp::doc(c.text, true);
    ASSERT_TRUE(d.has_value()) << d.error() << "\n" << c.text;
    EXPECT_EQ(d->other_conflict, c.differ) << c.text;
    EXPECT_FALSE(xmp::doc(c.text)->other_conflict);  // looked for only when asked
  }
}

TEST(XmpPatch, NewSidecarPacket) {
  const std::string p = xmp::empty_packet();
  EXPECT_TRUE(p.starts_with("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta"));
  EXPECT_TRUE(p.ends_with("\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>"));
  auto v = xmp::values(p);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (xmp::Values{0, ""}));
  // Rating 0 and no label are what the empty packet already reads as, so comparing values cannot
  // show whether anything was written. The text searches below do: the rating is written out even
  // when it is 0, while an empty label adds nothing.
  auto r = xmp::patch(p, 0, "");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_NE(r->find("xmp:Rating=\"0\"/>\n</rdf:RDF>"), std::string::npos);
  EXPECT_EQ(r->find("Label"), std::string::npos);
  EXPECT_EQ(*xmp::values(*r), (xmp::Values{0, ""}));
}

TEST(XmpLabels, Mapping) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"red", "Red"}, {"yellow", "Yellow"}, {"green", "Green"}, {"blue", "Blue"},
      {"purple", "Purple"}, {"orange", "Orange"}, {"gray", "Gray"}};
  for (const auto& [id, text] : pairs) {
    EXPECT_EQ(xmp::label_text(id), text);
    EXPECT_EQ(xmp::label_id(text), id);
  }
  // Lookups are exact and case-sensitive in both directions: ids are lower case and texts
  // capitalised. An unknown id gives an empty text, and an unknown or empty text gives "none", so
  // a label such as "Approved" does not survive a trip through the ids.
  EXPECT_EQ(xmp::label_text("none"), "");
  EXPECT_EQ(xmp::label_text("Red"), "");
  EXPECT_EQ(xmp::label_id("red"), "none");
  EXPECT_EQ(xmp::label_id(""), "none");
  EXPECT_EQ(xmp::label_id("Approved"), "none");
  // The apostrophe stays as it is, which suits attributes written in double quotes.
  EXPECT_EQ(xmp::escape("&\"<>'"), "&amp;&quot;&lt;&gt;'");
  // Escaping is not idempotent, so callers must pass raw text; text already escaped would be
  // escaped a second time.
  EXPECT_EQ(xmp::escape("&amp;"), "&amp;amp;");
}

}  // namespace

// Large packets: time grows with the text, memory stays a small multiple of
// it (the bounds are loose: a quadratic walk takes minutes here).
TEST(XmpLarge, ManyAttributesInLinearTime) {
  // 200,000 attributes: one description of 100,000 with the rating after
  // them all (the per-tag cost), then 1,000 descriptions of 100 (the
  // per-document cost).
  std::string body;
  for (int d = 0; d <= 1000; ++d) {
    // Each description binds n to a URI of its own, u:0 to u:1000, so prefix bindings have to be
    // handled per description. Attribute names repeat across descriptions but not within one,
    // where XML would forbid it.
    body += "<rdf:Description rdf:about=\"\" xmlns:n=\"u:" + std::to_string(d) + "\"";
    for (int i = 0; i < (d == 0 ? 100000 : 100); ++i) body += " n:a" + std::to_string(i) + "=\"v\"";
    // The first description declares xmp and puts the rating last, so finding it means going past
    // all 100,000 attributes before it.
    body += d == 0 ? " xmlns:xmp=\"" + kXmp + "\" xmp:Rating=\"2\"/>\n" : "/>\n";
  }
  std::string text = packet("");
  text.insert(text.find(" </rdf:RDF>"), body);
  // This thread's CPU time, not wall time: a busy machine must not fail it.
  const auto cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto began = cpu();
  auto v = xmp::values(text);
  auto p = xmp::patch(text, 3, "Red");
  // Taken before the assertions, so that the time covers one read and one patch but not the
  // further read that checks the result.
  const auto took = cpu() - began;
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->rating, 2);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(*xmp::values(*p), (xmp::Values{3, "Red"}));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Peak memory of reading and patching a 32 MiB sidecar, measured in a child
// process that does nothing else.
TEST(XmpLarge, MemoryWithinFourTimesTheText) {
  // The @ marks where the filler goes; it occurs nowhere else in the packet, so the first match is
  // the right one.
  const std::string shell = packet(" xmp:Rating=\"1\"", "<h:steps xmlns:h=\"http://h/\">@</h:steps>");
  std::string body;
  // A row is 29 bytes plus the digits of i. The last one appended can pass the bound by less than
  // its own length, which the 100 spare bytes absorb, so the finished text stays within
  // kMaxPacket.
  for (int i = 0; body.size() < xmp::kMaxPacket - shell.size() - 100; ++i)
    body += "<h:step h:n=\"" + std::to_string(i) + "\">step</h:step>\n";
  std::string text = shell;
  text.replace(text.find('@'), 1, body);
  ASSERT_LE(text.size(), xmp::kMaxPacket);
  body = std::string();
  const std::size_t size = text.size();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it neither returns into the test runner nor runs the exit
  // handlers inherited from the parent.
  if (pid == 0) {
    // The kernel reports these figures in kB and the product is in bytes: a value of 2048 kB comes
    // back as 2097152. The number parser skips the padding before the digits and stops at the
    // unit. A missing key gives -1.
    auto status_kib = [](const std::string& key) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line))
        if (line.starts_with(key)) return std::stol(line.substr(key.size())) * 1024;
      return -1L;
    };
    ::malloc_trim(0);  // freed memory kept by the allocator would hide what the work takes
    // Writing 5 resets the peak resident size to the current one; otherwise VmHWM could still
    // reflect memory used before the measurement. The temporary stream closes at the end of the
    // statement, so the reset has been written out before the next line reads the status.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
    const long before = status_kib("VmRSS:");
    auto v = xmp::values(text);
    auto p = xmp::patch(text, 4, "Blue");
    // The peak, unlike the current size, also counts buffers that the two calls took and released
    // again.
    long grew = status_kib("VmHWM:") - before;
    // Growth measured on a failed read or patch would say nothing, so -1 is sent as a marker that
    // the parent checks for.
    if (!v || !p) grew = -1;
    (void)!::write(fds[1], &grew, sizeof grew);
    ::_exit(0);
  }
  ::close(fds[1]);
  long grew = 0;
  // Waits for the child's number. The parent has closed its own write end, so a child that dies
  // early yields end of file and a failed assertion instead of an endless wait.
  ASSERT_EQ(::read(fds[0], &grew, sizeof grew), static_cast<ssize_t>(sizeof grew));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // This has to come before the comparison below, where -1 cast to an unsigned type would show up
  // as an enormous growth instead of a failed read.
  ASSERT_GE(grew, 0) << "the packet did not read";
  // The text itself is already resident; the patched copy is one more.
  EXPECT_LE(static_cast<std::size_t>(grew), 3 * size) << grew / 1048576 << " MiB for " << size / 1048576 << " MiB";
}
