#pragma once
// The pieces of the Word export, declared for one another and for the module's tests.
//
//   route (routes.cpp) -> ExportMarkdownDocument (pipeline.cpp) -> WordExporter (exporter.cpp)
//     -> BuildWordCompatibleHTML (word_html.cpp: formulas math.cpp, normalisation normalize.cpp)
//     -> office suite (office.cpp) -> one rewrite of the .docx: the layout patches
//     (docx_patch.cpp), then the formulas spliced in (omml.cpp, math.cpp)
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/contract/context.h"
#include "platform/core/context.h"
#include "platform/core/placed_file.h"
#include "platform/core/result.h"

namespace orv::agent::md2word {

// --- errors --------------------------------------------------------------------------------

// The two fixed errors of the export; an exporter error wraps one of them as its cause.
const Error& ErrExporterFailed();       // "md2word: exporter failed"
const Error& ErrExporterUnavailable();  // "md2word: exporter unavailable"
// An error whose text is msg (the base's text when msg is empty) and whose cause is base.
Error ExporterError(const Error& base, std::string msg);
// Whether err is base or wraps it anywhere down its causes.
bool Unwraps(const Error& err, const Error& base);

// --- records passed from the route to the exporter -------------------------------------------

struct WordExportResult {
  std::string path;      // the produced file
  std::string filename;  // the name offered to the user
  std::string work_dir;  // the export's own folder, holding the file
  // Removes the work folder with everything in it (nothing when work_dir is empty).
  void Cleanup() const;
};

// A picture of a workspace as the confined kit reaches it: the folder it lies in (links
// followed) and its path below that folder.
using AssetFile = confined::PlacedFile;
using Assets = std::map<std::string, AssetFile>;  // "images/image_1.png" -> its source file

struct WordExportPayload {
  std::string title;
  std::string markdown;
  std::string html;
  std::string css;
  Assets assets;
};

// The office program's conversions: a few at a time, each with a user profile of its own (the
// program takes one profile for one run at a time), and one at a time per user, so that one
// user's long conversions hold nobody else's.
class OfficeSlots {
 public:
  // Each conversion is an office program of a few hundred MB.
  static constexpr size_t kSlots = 3;

  // A slot taken; given back when it goes.
  class Held {
   public:
    Held(OfficeSlots* slots, size_t slot, int64_t user) : slots_(slots), slot_(slot), user_(user) {}
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)), slot_(other.slot_), user_(other.user_) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (slots_) slots_->GiveBack(slot_, user_);
    }
    size_t slot() const { return slot_; }

   private:
    OfficeSlots* slots_;
    size_t slot_;
    int64_t user_;
  };

  // A free slot once the user has none in use, waited for while ctx goes on; nullopt when ctx
  // ends first.
  std::optional<Held> Take(int64_t user, const ContextPtr& ctx);

 private:
  void GiveBack(size_t slot, int64_t user);

  std::mutex mu_;
  std::condition_variable freed_;
  bool busy_[kSlots] = {};
  std::set<int64_t> users_;  // users with a conversion running
};

// The outside programs of an export and the slots their office-suite jobs take.
struct OfficeTools {
  std::string soffice;                 // path or name of the office suite's program
  std::string profile_dir;             // the suite's own user profile, apart from the user's; slot N
                                       // above 0 has profile_dir and "-N"
  std::chrono::seconds timeout{120};   // per converter run; the whole process group goes then
  OfficeSlots* slots = nullptr;        // none: conversions in the one profile, unlimited
  int64_t user_id = 0;                 // whose export it is
  std::string pandoc = "pandoc";       // converter of Markdown and formulas
  std::string temp_dir;                // the converters' TMPDIR: the server's private folder
  // The whole export: its request's and its owner's context with the export's deadline. When it
  // is done the running converter's group is killed and the export stops at its next step.
  ContextPtr ctx = Context::Background();
  std::chrono::seconds deadline{120};  // the export's deadline, for messages
};

// The process-wide state of the module (a service of the module context).
struct ExportJobs {
  OfficeSlots office;
};

// Whether the export may go on: ErrExporterFailed with the reason (its deadline passed, its
// request was cancelled) once the export's context is done.
Result<> ExportGoesOn(const OfficeTools& tools);

// Asked at every turn of a loop of the export whose length the input sets: false once the
// export's context is done. The loop then ends early with what it has, and the export's next
// step reports why (ExportGoesOn). The context itself is looked at once every few turns; one
// made without a context never stops. Used by one thread at a time.
class GoesOn {
 public:
  GoesOn() = default;
  explicit GoesOn(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  explicit GoesOn(const OfficeTools& tools) : GoesOn(tools.ctx) {}
  bool operator()() const;

 private:
  static constexpr uint32_t kTurnsPerLook = 64;
  ContextPtr ctx_;
  mutable uint32_t turns_ = 0;
  mutable bool stopped_ = false;
};

// --- file names and escaping ------------------------------------------------------------------

// The base of a produced file's name: forbidden characters folded to "_", trimmed, at most 80
// bytes cut at a whole UTF-8 character; fallback (else "document") when nothing is left.
std::string SanitizeFilename(std::string_view name, std::string_view fallback);
// "&", "<", ">", '"' and "'" as references.
std::string HtmlEscape(std::string_view s);
// "&", "<" and ">" as references.
std::string HtmlEscapeUnquote(std::string_view s);
// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string PercentEncode(std::string_view s);

// --- Markdown to HTML ---------------------------------------------------------------------

std::string SimpleMarkdownToHTML(std::string_view markdown);
bool IsTableStart(const std::vector<std::string>& lines, size_t i);
// The table's HTML and the index of the first line after it.
std::pair<std::string, size_t> ParseSimpleTable(const std::vector<std::string>& lines, size_t i);
// pandoc when it runs and gives something, else the built-in converter. 400 when pandoc writes
// more than ConverterOutputBudget of the Markdown's size.
Result<std::string> RenderMarkdownToHTML(std::string_view markdown, const OfficeTools& tools);
// HTML from Markdown is a few times longer (tags, heading ids, a link's address each time it
// is used): eight times the Markdown and 64 KB more, at most the rewritten HTML's limit.
constexpr size_t kConverterOutputPerInputByte = 8;
constexpr size_t kConverterOutputFloor = 64u << 10;
size_t ConverterOutputBudget(size_t input_bytes);
// What a Markdown answer surely becomes, whichever converter runs: blocks (a paragraph, heading,
// list or table that begins at the margin after a blank line) and bytes of the document's
// content (their text, tags and, for a paragraph, `paragraph_style` copied in).
struct MarkdownFloor {
  size_t blocks = 0;
  size_t bytes = 0;
};
// Nullopt when the Markdown holds what may hide or change the blocks after it (raw HTML, a
// fence away from the margin, a metadata block), or when the export stops meanwhile.
std::optional<MarkdownFloor> MarkdownFloorOf(std::string_view markdown, std::string_view paragraph_style,
                                             const GoesOn& goes_on = {});
// The refusal of a document past the office program's limits, read from the Markdown before it
// is converted: the same 400 the finished document would get.
Result<> CheckMarkdownFloor(std::string_view markdown, std::string_view css, const GoesOn& goes_on = {});

// --- pictures -----------------------------------------------------------------------------

bool IsImagePath(std::string_view path);
// The existing regular file that rel names inside root, links followed, held through the fence
// of the user's places; nullopt otherwise.
std::optional<AssetFile> SafeChildFile(const contract::ModuleContext& ctx, int64_t user_id, const std::string& root,
                                       std::string_view rel);

struct ImageRequest {
  std::string session_id;
  std::string source_file_path;
  int64_t user_id = 0;
};
// The file that an image source names in a workspace of the caller's sessions.
std::optional<AssetFile> ResolveExportImage(const contract::ModuleContext& ctx, std::string_view src,
                                            const ImageRequest& req);
// Its absolute path; "" for none.
std::string ResolveExportImagePath(const contract::ModuleContext& ctx, std::string_view src, const ImageRequest& req);
// Sources rewritten to asset names; the map of asset name -> file.
std::pair<std::string, Assets> RewriteExportImages(const contract::ModuleContext& ctx, std::string_view html,
                                                   const ImageRequest& req);

// --- the pipeline -------------------------------------------------------------------------

struct ExportInput {
  std::string title, markdown, html, css, format;
  Assets assets;
  std::string output_root;
  std::string engine;  // the engine variable's value, read by the caller
};
Result<WordExportResult> ExportMarkdownDocument(const ExportInput& in, const OfficeTools& tools);

class WordExporter {
 public:
  virtual ~WordExporter() = default;
  virtual Result<WordExportResult> Export(const WordExportPayload& payload) = 0;
  virtual Result<WordExportResult> ExportPDF(const WordExportPayload& payload) = 0;
  virtual std::string Name() const = 0;
};
Result<std::unique_ptr<WordExporter>> CreateWordExporter(std::string_view engine, const std::string& output_root,
                                                         const OfficeTools& tools);

// The office suite's two conversions (the target is replaced).
Result<> ConvertHTMLToDocx(const OfficeTools& tools, const std::string& html, const std::string& docx);
Result<> ConvertDocxToPDF(const OfficeTools& tools, const std::string& docx, const std::string& pdf);

// --- formulas -----------------------------------------------------------------------------

// A formula travels through the office suite as a placeholder word: this stem, the kind's
// word, then at least four digits.
inline constexpr std::string_view kMathPlaceholderStem = "MD2WORDMATH";
inline constexpr std::string_view kMathBlockStem = "MD2WORDMATHBLOCK";
inline constexpr std::string_view kMathInlineStem = "MD2WORDMATHINLINE";

struct MathItem {
  std::string placeholder;  // "MD2WORDMATHBLOCK0002", "MD2WORDMATHINLINE0001"
  std::string tex;
  bool display = false;
  std::string source;       // as written, dollar signs included
  bool operator==(const MathItem&) const = default;
};

// The formulas of the Markdown, their placeholders numbered above every placeholder-like word of
// the Markdown and of other_text (the HTML converted beside it).
std::vector<MathItem> ExtractMathItems(std::string_view markdown, const GoesOn& goes_on = {},
                                       std::string_view other_text = {});
// The first formula nodes (KaTeX's, pandoc's math spans; the outermost, closed ones) replaced by
// the items' placeholders in order; the count placed.
std::pair<std::string, size_t> ReplaceKatexNodesWithPlaceholders(std::string_view html,
                                                                 const std::vector<MathItem>& items,
                                                                 const GoesOn& goes_on = {});
// Each item from first on in place of its source in the HTML (as escaped, else as written): the
// first place that no earlier item took a part of; an item found nowhere is not placed.
std::string ReplaceRawMathWithPlaceholders(std::string_view html, const std::vector<MathItem>& items, size_t first,
                                           const GoesOn& goes_on = {});
// Formulas replaced by placeholders, then the normalisation for Word.
std::pair<std::string, std::vector<MathItem>> PrepareHTMLWithMathPlaceholders(std::string_view html,
                                                                              std::string_view markdown,
                                                                              const GoesOn& goes_on = {});
// The formulas' Office Math: each distinct formula (its TeX, inline or display) once, and each
// item's by the item's index.
struct MathRenderings {
  static constexpr size_t kNone = SIZE_MAX;
  std::vector<std::string> equations;
  std::vector<size_t> of_item;  // item i's equation is equations[of_item[i]]; kNone: it has none

  // Item i's equation, "" when it has none.
  std::string_view Of(size_t item) const {
    return item < of_item.size() && of_item[item] < equations.size() ? std::string_view(equations[of_item[item]])
                                                                      : std::string_view();
  }
  // An equation of its own for the next item.
  void Append(std::string equation) {
    of_item.push_back(equations.size());
    equations.push_back(std::move(equation));
  }
};
Result<MathRenderings> RenderMathItemsToOMML(const std::vector<MathItem>& items, const std::string& work_dir,
                                             const OfficeTools& tools);
// What a rewrite of a .docx makes of the content of one of its entries.
using EntryTransform = std::function<std::string(std::string)>;
// The change of word/document.xml that puts the items' formulas (rendered by pandoc now) in
// place of their placeholders; null when there are no items. The items and tools must outlive it.
Result<EntryTransform> MathPlaceholderTransform(const std::vector<MathItem>& items, const std::string& work_dir,
                                                const OfficeTools& tools);
std::string ExtractOMML(std::string_view document_xml, bool display);
std::string EnsureMathNamespace(std::string xml);
// Every placeholder of the document in one pass replaced by its formula's OMML: a display
// formula takes its whole paragraph (the paragraph's properties kept), an inline one the
// placeholder's place in the text of its run. Each formula goes where its placeholder first
// stands; a placeholder split over runs, outside a paragraph or without OMML stays as text.
std::string ReplacePlaceholdersWithOMML(std::string_view xml, const std::vector<MathItem>& items,
                                        const MathRenderings& omml, const GoesOn& goes_on = {});
// The same for one formula.
std::string ReplacePlaceholderWithOMML(std::string_view xml, std::string_view placeholder, std::string_view omml,
                                       bool display);

// --- .docx archives -----------------------------------------------------------------------

// The path without its extension (from the last "." after the last "/" or "\\").
std::string WithoutExtension(const std::string& path);
// A regular file of at least one byte (a link at its place is none).
bool NonEmptyFile(const std::string& path);

// The content of the first entry of that name; nullopt when the archive has none.
Result<std::optional<std::string>> ReadZipEntry(const std::string& zip_path, std::string_view name);
using EntryTransforms = std::map<std::string, EntryTransform>;
// then applied to what first made of an entry's content (first alone when then is null).
void AppendTransform(EntryTransforms& transforms, const std::string& entry, EntryTransform then);
// Writes the archive anew with the named entries transformed and no external relationship
// left (DropExternalRelationships), to a new file beside it that is renamed over it.
Result<> RewriteDocx(const std::string& docx, const EntryTransforms& transforms);
// Entries (name, content) of a package without relationships whose TargetMode is External, and
// without the r: attributes of the parts that referred to them.
void DropExternalRelationships(std::vector<std::pair<std::string, std::string>>& entries);

// --- HTML normalisation -------------------------------------------------------------------

struct HtmlAttr {
  std::string key, value;
  bool operator==(const HtmlAttr&) const = default;
};
std::string BuildTag(std::string_view name, std::vector<HtmlAttr> attrs, std::string_view style_addition,
                     bool self_closing);
std::string LastPart(std::string_view out);
// Stops once its text passes kMaxWordHtmlBytes (the caller refuses a text that long).
std::string NormalizeWordHTML(std::string_view html, const GoesOn& goes_on = {});

// --- addresses -----------------------------------------------------------------------------

// The HTML written back with no address left but the src of pictures named in pictures (the
// export's resolved ones): other pictures become their alternative text; every other
// address attribute, <base>, <link>, <meta>, <embed>, <frame>, comments, and <script>,
// <iframe>, <object>, <applet>, <frameset> with their content go; CSS in style elements and
// attributes through DropCssAddresses.
std::string DropAddresses(std::string_view html, const std::set<std::string>& pictures);
// The style sheet without @import rules and url() (each url() becomes "none"; comments go and
// escaped letters are read first); a sheet without either comes back unchanged.
std::string DropCssAddresses(std::string_view css);
// Whether an SVG picture refers to anything outside itself (an address, a DTD, a style sheet).
bool SvgNamesAddress(std::string_view svg);

// --- the Word HTML document ---------------------------------------------------------------

struct WordDocument {
  std::string html;
  std::vector<MathItem> math;
  std::set<int> borderless;  // 1-based ordinals of the borderless tables
  // What the office program's limits were checked against: the content's bytes before the
  // long paragraphs were cut, and the blocks after.
  size_t content_bytes = 0;
  size_t blocks = 0;
};
// pictures: the asset names whose img elements stay (DropAddresses); the template CSS goes
// through DropCssAddresses.
Result<WordDocument> BuildWordCompatibleHTML(std::string_view html, std::string_view css, std::string_view title,
                                             std::string_view markdown, const std::set<std::string>& pictures,
                                             const GoesOn& goes_on = {});
Result<std::string> InlineBodyParagraphStyles(std::string_view html, std::string_view css, const GoesOn& goes_on = {});
std::string BuildBodyParagraphInlineStyle(std::string_view css);
// A template's style sheet goes whole into every export's document: a long one of many rules
// is a few KB, the built-in one 1.5 KB.
constexpr size_t kMaxTemplateCssBytes = 256u << 10;
// A declaration of the body or p rule is copied into every body paragraph: a font list with
// its fallbacks is under 100 bytes.
constexpr size_t kMaxInlinedDeclarationBytes = 1024;
// 400 naming the limit when the sheet or one of the declarations copied into paragraphs is
// longer than its limit; checked where a template is stored and where an export reads it.
Result<> CheckTemplateCss(std::string_view css);
// What the HTML5 parser will build from an HTML text, estimated from above before it runs.
struct HtmlParseEstimate {
  size_t depth = 0;           // the deepest nesting (formatting that the parser opens again counted as open)
  size_t reopened = 0;        // elements the parser makes by opening formatting again after it closed
  size_t reopened_bytes = 0;  // their cost: kReopenedElementBytes each, with their tag and attributes
  size_t attributes = 0;      // the most attributes of one tag
  size_t table_depth = 0;     // the deepest nesting of tables
  size_t parse_bytes = 0;     // what the parser's tree takes from the allocator, estimated from above
  size_t styled_paragraphs = 0;  // p elements outside block containers, which take the template's style
  size_t ReopenedCost() const { return reopened_bytes; }
};
// Counting stops once the depth passes stop_depth_above or the cost stop_cost_above, and once
// the attributes, the tables' nesting or the parse's memory pass their bounds.
HtmlParseEstimate EstimateHtmlParse(std::string_view html, size_t stop_depth_above, size_t stop_cost_above,
                                    const GoesOn& goes_on = {});
size_t HtmlNestingDepth(std::string_view html, size_t stop_above);
// Deeper HTML is refused: the parser works per tag in proportion to the open elements.
constexpr size_t kMaxHtmlDepth = 512;
// What one element the parser opens again costs it, its attributes apart (about 250 bytes
// measured with gumbo, a text child included).
constexpr size_t kReopenedElementBytes = 256;
// Unclosed formatting is opened again in every later block: 500 unclosed <b> before 6,000
// paragraphs make three million elements. 32 MiB is about 130,000 such elements, where a
// stray unclosed <b> or <a> of a real answer costs one per later paragraph.
constexpr size_t kMaxReopenedBytes = 32u << 20;
// The memory gumbo may take for one parse, counted as the allocator hands it out: estimated
// before the parse (the tree's nodes, attributes and text) and the hard bound during it. Dense
// markup takes about 100 bytes per byte of HTML, so this holds a few MB of tags and any answer
// a person reads.
constexpr size_t kMaxHtmlParseBytes = 256u << 20;
// What gumbo's tree takes from the allocator, measured: per element (its node, its lists and
// the parser's own records of it), per text node, per attribute, and per byte of input (the
// copies of text and attribute values).
constexpr size_t kParsedElementBytes = 320;
constexpr size_t kParsedTextBytes = 160;
constexpr size_t kParsedAttributeBytes = 256;
constexpr size_t kParsedBytesPerInputByte = 3;
// gumbo checks each attribute of a tag against the ones before it: work with the square of
// their number. A tag of a real answer has a few.
constexpr size_t kMaxHtmlAttributes = 256;
// The office program lays out nested tables in time that grows steeply with their depth (140
// levels took 5 s): a document of real tables nests a few.
constexpr size_t kMaxTableNesting = 32;
// The HTML rewritten at each step (normalised for Word, written back with the paragraph style):
// twice the largest JSON body a request may carry.
constexpr size_t kMaxWordHtmlBytes = 32u << 20;
// The template's paragraph style copied into every body paragraph: 4 MiB is 38,000
// paragraphs with the built-in style (about 110 bytes), 10,000 with a style of 400 bytes.
constexpr size_t kMaxInlinedStyleBytes = 4u << 20;
// 400 when the depth, the reopened formatting, the attributes of a tag, the nesting of tables
// or the parse's memory passes its bound, naming the limit.
// With a paragraph style, also when its copies into the paragraphs outside block containers
// would pass kMaxInlinedStyleBytes (counted again on the parsed tree).
Result<> CheckHtmlParseCost(std::string_view html, const GoesOn& goes_on = {}, std::string_view paragraph_style = {});
// The document the office program converts, its pictures apart: 6 MB of short styled
// paragraphs took the program 30 s of a core (long paragraphs are cut first, see
// kMaxParagraphTextBytes), so this keeps a conversion well inside the export's deadline and
// holds any answer a person reads.
constexpr size_t kMaxOfficeTextBytes = 4u << 20;
// The most text one paragraph of the document may hold: the office program's HTML import
// takes time with the square of a paragraph's length. 920 KB of short words took 44 s of a
// core in one paragraph, 18 s in paragraphs of 256 KB, 12 s in 64 KB and 9.5 to 11 s in
// anything from 32 KB down to 5 KB, where the length no longer shows; 12 KB stays well
// below that and is still pages of text per paragraph.
constexpr size_t kMaxParagraphTextBytes = 12u << 10;
// The most formatting runs (inline elements) one paragraph may open: the import takes time
// with the square of their number too. 32,000 bold words took 103 s of a core in one
// paragraph, 17 s in 8 paragraphs, 3.3 s in 32 and 1.6 s in 125 paragraphs of 256.
constexpr size_t kMaxParagraphRuns = 256;
// The most blocks (paragraphs, cells, quotes, and each cut) the office program lays out: its
// layout takes time with the square of the pages. 8,000 short paragraphs took 1.5 s of a
// core, 16,000 took 4.7 s, 32,000 took 16.5 s and 64,000 took 70 s.
constexpr size_t kMaxOfficeBlocks = 10000;
// Paragraphs of more text than max_text_bytes cut into consecutive ones at white space (else
// between two characters, never inside a reference, a tag or a formula placeholder): a p,
// heading or pre closed and opened again with its attributes, the formatting open at the cut
// closed before it and opened again after; text of any other block (a cell, a quote, the body)
// goes on in a <p> begun inside it. Everything else is copied as written.
// A paragraph of text that opens more than max_runs formatting elements is cut the same way
// before the next one. blocks, when given, receives the number of blocks of the result.
std::string CutLongParagraphs(std::string_view html, size_t max_text_bytes = kMaxParagraphTextBytes,
                              size_t max_runs = kMaxParagraphRuns, const GoesOn& goes_on = {}, size_t* blocks = nullptr);
// 400 when the document's content (its pictures apart) passes kMaxOfficeTextBytes, or its
// blocks kMaxOfficeBlocks.
Result<> CheckOfficeTextBytes(size_t bytes);
Result<> CheckOfficeBlocks(size_t blocks);
// The 400 of an export whose rewritten HTML passes kMaxWordHtmlBytes.
Error RewrittenHtmlTooLarge();
// The 400 of an export whose parse would take more than kMaxHtmlParseBytes.
Error ParseMemoryTooLarge();
// The whole document parsed as HTML5, p elements outside block containers given the style,
// written back; the HTML untouched when gumbo gives no document. 400 when the parse needs more
// than kMaxHtmlParseBytes, the copies of the style more than kMaxInlinedStyleBytes or the text
// more than kMaxWordHtmlBytes.
Result<std::string> InlineParagraphStyles(std::string_view html, std::string_view style, const GoesOn& goes_on = {});
std::string AddWordImageAttrs(std::string_view html);
std::pair<std::string, std::set<int>> AddWordTableAttrs(std::string_view html);
int ExtractWordLineSpacing(std::string_view css);
int ExtractWordTableMarginBefore(std::string_view css);
std::map<std::string, std::string> ParseFirstCSSBlock(std::string_view css, std::string_view selector);
std::optional<int> ParseCSSLengthToTwips(std::string_view text);
double Atof(std::string_view text);
std::string AppendOrCreateStyleAttr(std::string_view tag, std::string_view style);
std::string EnsureAttr(std::string_view tag, std::string_view name, std::string_view value);

// --- .docx layout patching ----------------------------------------------------------------

struct TablePatch {
  int table_width = 9011;
  int page_margin = 1417;
  int table_indent = 180;
  int code_right_indent = 120;
  std::set<int> borderless;
  int line_value = 0;    // 240ths of a line; 0 leaves the spacing alone
  int space_before = 0;  // twips above each table; 0 adds no spacer
};
// The layout patches of the .docx's styles and document (reads its styles).
Result<EntryTransforms> TableTransforms(const std::string& docx, const TablePatch& patch);
Result<> PatchDocxTables(const std::string& docx, const TablePatch& patch);

std::set<std::string> FindNormalWebStyleIDs(std::string_view styles);
std::string PatchNormalStyleFromWebStyle(std::string_view styles, const std::set<std::string>& web_ids, int line);
std::string PatchDocumentPageMargins(std::string_view xml, int margin);
std::string PatchNormalWebParagraphStyles(std::string_view xml, const std::set<std::string>& web_ids);
std::string PatchNormalParagraphLineSpacing(std::string_view xml, int line);
std::string PatchDocumentTables(std::string_view xml, int width, int indent, const std::set<int>& borderless);
std::string PatchDocumentTableBeforeSpacing(std::string_view xml, int space);
std::string PatchBorderedCodeParagraphs(std::string_view xml, int left, int right);

}  // namespace orv::agent::md2word
