// The PDF text module (velkor-pdf-text.so): text layers read with poppler, handed to the program through
// the table of pdf_text_engine.hpp. Poppler's own document and text device are used (not its C++ wrapper)
// for the one thing the wrapper lacks: the check poppler makes every few drawing operators of a page,
// where a read past its bounds, or one its caller stopped, ends.

#include "office/pdf_text_engine.hpp"

#include <poppler/Error.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>
#include <poppler/goo/GooString.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velkor::office {
namespace {

// Poppler's settings, made once before the first document (its wrapper did this at load).
void ensure_global_params() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!globalParams) globalParams = std::make_unique<GlobalParams>();
  });
}

void (*message_sink)(const std::string& message) = nullptr;

// Poppler complains once per operand past an operator's most: a damaged stream makes millions of the same
// line. A read passes on its first complaints and counts the rest, told in one line at its end.
constexpr std::uint64_t kMessagesPerRead = 64;
thread_local std::uint64_t messages_this_read = 0;

// Called before the first read. Without a sink poppler is quiet, and makes no text of a complaint at all.
void route_messages(void (*sink)(const std::string& message)) {
  ensure_global_params();
  message_sink = sink;
  if (sink == nullptr) {
    globalParams->setErrQuiet(true);
    setErrorCallback(nullptr);
    return;
  }
  setErrorCallback([](ErrorCategory, Goffset pos, const char* message) {
    if (message_sink == nullptr || message == nullptr) return;
    if (++messages_this_read > kMessagesPerRead) return;
    message_sink(pos >= 0 ? std::string(message) + " (at byte " + std::to_string(pos) + ")" : std::string(message));
  });
}

void tell_messages_left_out() {
  if (message_sink != nullptr && messages_this_read > kMessagesPerRead)
    message_sink(std::to_string(messages_this_read - kMessagesPerRead) + " more complaints of this document not shown");
  messages_this_read = 0;
}

// What poppler's check is told: it comes about every eleven operators a page draws (forms it draws
// included), so the count it keeps is the operators drawn to within a few.
constexpr std::uint64_t kOperatorsPerCheck = 11;

// One content stream as poppler's lexer reads it: its unpacked bytes, the names it draws with `Do` and
// the graphics states it sets with `gs` (a soft mask among them is a form, drawn each time), each with how
// many times.
struct StreamScan {
  std::uint64_t bytes = 0;
  std::map<std::string, std::uint64_t> draws;
  std::map<std::string, std::uint64_t> states;
  // The `Do`s, and the graphics states told apart: what the scan holds, bounded with the draws.
  std::uint64_t draw_count = 0;
  bool long_name = false;
};

struct Reading {
  const PdfTextBounds& bounds;
  std::uint64_t page_operators = 0;
  std::uint64_t document_operators = 0;
  std::uint64_t document_bytes = 0;
  std::uint64_t document_draws = 0;
  // The forms of the document scanned so far, by object number and generation: each is unpacked once.
  std::map<std::pair<int, int>, StreamScan> scanned;
  PdfTextLayer::Stop stop = PdfTextLayer::Stop::None;
};

bool caller_stopped(const PdfTextBounds& bounds) { return bounds.stopped != nullptr && bounds.stopped(bounds.context); }

bool abort_check(void* data) {
  auto& r = *static_cast<Reading*>(data);
  r.page_operators += kOperatorsPerCheck;
  r.document_operators += kOperatorsPerCheck;
  if (caller_stopped(r.bounds)) r.stop = PdfTextLayer::Stop::Stopped;
  else if (r.page_operators > r.bounds.page_operators) r.stop = PdfTextLayer::Stop::PageOperators;
  else if (r.document_operators > r.bounds.document_operators) r.stop = PdfTextLayer::Stop::DocumentOperators;
  return r.stop != PdfTextLayer::Stop::None;
}

// Poppler asks the abort check after a drawing operator only: the operands before one are read with no
// check at all, so a page of nothing but operands (a few kilobytes unpacking to megabytes of "0 ") was
// read for seconds a megabyte past any bound or stop. Nor is the check asked while a page draws small
// forms: each form drawn starts poppler's count of operators afresh, so a page drawing a form a million
// times (or forms that draw forms, ten times each, eight deep) never reached it and drew for minutes.
// Before a page is drawn, what it would draw is measured: the bytes its contents unpack to, with those of
// each form (annotation appearances and soft masks among them) it draws counted once for every time it is
// drawn, and the XObjects it draws, counted the same way.

// Poppler draws forms nested 100 deep and no deeper; the count goes a little further.
constexpr int kFormDepth = 128;
// A name longer than this, drawn, is no resource of an ordinary document: the page is not drawn.
constexpr std::size_t kLongestName = 4096;
// Poppler keeps this many operands before an operator, and drops the rest.
constexpr int kOperands = 33;
// It reads arrays and dictionaries nested this deep, and no deeper.
constexpr std::size_t kNesting = 500;

class DrawScanner {
 public:
  explicit DrawScanner(StreamScan& out) : out_(out) {}

  void feed(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) step(p[i]);
  }
  // Poppler's lexer ends what it reads at the end of each stream: a token, a string, a comment, an inline
  // image's data (arrays and dictionaries go on into the next).
  void finish() {
    if (state_ == State::String || state_ == State::StringEscape || state_ == State::Hex || state_ == State::AfterLess ||
        state_ == State::AfterGreater) {
      operand(false);
    }
    state_ = State::Normal;
    end_token();
  }

 private:
  enum class State { Normal, Comment, String, StringEscape, Hex, AfterLess, AfterGreater, Image, ImageE };
  enum class Token { None, Name, NameHash1, NameHash2, Number, Word };

  static bool white(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
  static bool delimiter(unsigned char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' || c == '%';
  }
  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void step(unsigned char c) {
    switch (state_) {
      case State::Comment:
        if (c == '\n' || c == '\r') state_ = State::Normal;
        return;
      case State::String:
        if (c == '\\') state_ = State::StringEscape;
        else if (c == '(') ++parens_;
        else if (c == ')' && --parens_ == 0) {
          state_ = State::Normal;
          operand(false);
        }
        return;
      case State::StringEscape:
        state_ = State::String;
        return;
      case State::Hex:
        if (c == '>') {
          state_ = State::Normal;
          operand(false);
        }
        return;
      case State::AfterLess:
      case State::AfterGreater: {
        // "<<" and ">>" bound a dictionary; "<" begins a hex string, a lone ">" poppler reads as an error
        // object, an operand.
        const bool less = state_ == State::AfterLess;
        state_ = State::Normal;
        if (c == (less ? '<' : '>')) {
          if (less) open(true);
          else close(true);
          return;
        }
        if (less) state_ = State::Hex;
        else operand(false);
        step(c);
        return;
      }
      case State::Image:
        if (c == 'E') state_ = State::ImageE;
        return;
      case State::ImageE:
        state_ = c == 'I' ? State::Normal : c == 'E' ? State::ImageE : State::Image;
        return;
      case State::Normal:
        break;
    }
    if (token_ == Token::Number && ((c >= '0' && c <= '9') || c == '.' || c == '-')) return;
    if (token_ == Token::NameHash1 || token_ == Token::NameHash2) {
      if (hex(c) >= 0) {
        if (token_ == Token::NameHash1) {
          hash_ = hex(c);
          token_ = Token::NameHash2;
        } else {
          push_name(static_cast<char>(hash_ * 16 + hex(c)));
          token_ = Token::Name;
        }
        return;
      }
      // Not an escape. After "#" the character stands as it is; after "#" and one digit poppler takes
      // the digit alone, and the character is lost.
      const bool one_digit = token_ == Token::NameHash2;
      token_ = Token::Name;
      if (one_digit) {
        push_name(static_cast<char>(hash_ * 16));
        return;
      }
      push_name('#');
    }
    if (white(c) || delimiter(c) || token_ == Token::Number) end_token();
    if (white(c) || state_ != State::Normal) return;
    switch (c) {
      case '%': state_ = State::Comment; return;
      case '(': state_ = State::String; parens_ = 1; return;
      case '<': state_ = State::AfterLess; return;
      case '>': state_ = State::AfterGreater; return;
      case '[': open(false); return;
      case ']': close(false); return;
      case ')': operand(false); return;  // a stray one poppler reads as an error object
      case '{': word("{"); return;
      case '}': word("}"); return;
      case '/': token_ = Token::Name; text_.clear(); return;
      default: break;
    }
    if (token_ == Token::None) {
      token_ = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' ? Token::Number : Token::Word;
      text_.clear();
    }
    if (token_ == Token::Name) {
      if (c == '#') {
        token_ = Token::NameHash1;
        return;
      }
      push_name(static_cast<char>(c));
    } else if (token_ == Token::Word && text_.size() < 8) {
      text_.push_back(static_cast<char>(c));
    } else if (token_ == Token::Word) {
      text_ = "?";  // no operator of interest is this long
    }
  }

  void push_name(char c) {
    if (text_.size() <= kLongestName) text_.push_back(c);
  }
  void push_name(const char* s) {
    for (; *s != 0; ++s) push_name(*s);
  }

  void end_token() {
    const Token token = token_;
    token_ = Token::None;
    if (token == Token::NameHash1) push_name('#');
    if (token == Token::NameHash2) push_name(static_cast<char>(hash_ * 16));
    switch (token) {
      case Token::None: return;
      case Token::Name:
      case Token::NameHash1:
      case Token::NameHash2: operand(true); return;
      case Token::Number: operand(false); return;
      case Token::Word:
        if (!nesting_.empty() || text_ == "true" || text_ == "false" || text_ == "null") operand(false);
        else word(text_);
        return;
    }
  }

  // An object read: within an array or dictionary it is a part of that one operand.
  void operand(bool name) {
    if (!nesting_.empty()) return;
    if (operands_ < kOperands) {
      ++operands_;
      last_is_name_ = name;
      if (name) last_name_ = text_;
    }
  }
  void open(bool dictionary) {
    if (nesting_.size() < kNesting) nesting_.push_back(dictionary);
    else operand(false);
  }
  void close(bool dictionary) {
    if (!nesting_.empty() && nesting_.back() == dictionary) {
      nesting_.pop_back();
      operand(false);
    } else if (nesting_.empty()) {
      word(dictionary ? ">>" : "]");
    }
  }

  // An operator: `Do` draws its last operand, when that is a name. Between "BI" and "ID" is an inline
  // image's dictionary, whose words are no operators; its data runs from "ID" to the next "EI" (poppler
  // reads at least as far).
  void word(const std::string& op) {
    if (!nesting_.empty()) return;
    if (image_dictionary_) {
      if (op != "ID") return;
      image_dictionary_ = false;
      state_ = State::Image;
    } else if ((op == "Do" || op == "gs") && operands_ > 0 && last_is_name_) {
      auto& names = op == "Do" ? out_.draws : out_.states;
      if (last_name_.size() > kLongestName) {
        out_.long_name = true;
      } else if (auto [at, added] = names.try_emplace(last_name_, 0); ++at->second, op == "Do" || added) {
        ++out_.draw_count;
      }
    } else if (op == "BI") {
      image_dictionary_ = true;
    }
    operands_ = 0;
    last_is_name_ = false;
  }

  StreamScan& out_;
  State state_ = State::Normal;
  Token token_ = Token::None;
  std::string text_;
  int hash_ = 0;
  int parens_ = 0;
  std::vector<bool> nesting_;  // true for a dictionary
  int operands_ = 0;
  bool image_dictionary_ = false;
  bool last_is_name_ = false;
  std::string last_name_;
};

// Unpacks `streams`, read one after the other, into `scan`: up to one byte past `most` bytes and one draw past
// `most_draws`. Streams holding no "Do" and no "gs" draw nothing, and are only counted; the others are
// unpacked once more and read token by token.
void scan_streams(const std::vector<Object>& streams, StreamScan& scan, std::uint64_t most, std::uint64_t most_draws) {
  unsigned char buffer[16384];
  DrawScanner scanner(scan);
  bool tokens = false;
  const auto end_of_stream = [&] {
    if (tokens) scanner.finish();
  };
  const auto each_piece = [&](auto&& piece) {
    for (const Object& stream : streams) {
      if (!stream.isStream()) continue;
      Stream* s = stream.getStream();
      s->reset();
      bool more = true;
      while (more) {
        const int got = s->doGetChars(static_cast<int>(sizeof buffer), buffer);
        if (got <= 0) break;
        more = piece(static_cast<std::size_t>(got));
      }
      s->close();
      if (!more) return;
      end_of_stream();
    }
  };
  bool draws = false;
  unsigned char last = 0;
  each_piece([&](std::size_t got) {
    for (const char* op : {"Do", "gs"}) {
      draws = draws || (last == op[0] && buffer[0] == op[1]);
      for (const unsigned char* d = buffer; !draws;) {
        d = static_cast<const unsigned char*>(std::memchr(d, op[0], static_cast<std::size_t>(buffer + got - d)));
        if (d == nullptr) break;
        draws = d + 1 < buffer + got && d[1] == op[1];
        ++d;
      }
    }
    last = buffer[got - 1];
    scan.bytes += got;
    return scan.bytes <= most;
  });
  if (!draws || scan.bytes > most) return;
  scan.bytes = 0;
  tokens = true;
  each_piece([&](std::size_t got) {
    scan.bytes += got;
    scanner.feed(buffer, got);
    return scan.bytes <= most && scan.draw_count <= most_draws;
  });
}

// The resources a stream's names are looked up in: its own, then those of what draws it, as poppler
// looks them up.
struct Resources {
  const Dict* dict;
  const Resources* next;
};

struct Measure {
  XRef* xref;
  // The forms of the document already scanned, by object number and generation.
  std::map<std::pair<int, int>, StreamScan>& scanned;
  std::uint64_t most_bytes;
  std::uint64_t most_draws;
  std::uint64_t bytes = 0;
  std::uint64_t draws = 0;
  std::vector<int> drawing;  // the forms drawn with `Do` being drawn, which poppler does not draw again within themselves

  bool over() const { return bytes > most_bytes || draws > most_draws; }
  void add(std::uint64_t& to, std::uint64_t most, std::uint64_t n, std::uint64_t times) {
    if (n != 0 && times > (most + 1 - std::min(to, most + 1)) / n) to = most + 1;
    else to = std::min(most + 1, to + n * times);
  }
  void add(std::uint64_t n_bytes, std::uint64_t n_draws, std::uint64_t times) {
    add(bytes, most_bytes, n_bytes, times);
    add(draws, most_draws, n_draws, times);
  }
};

Object look_up(const Resources* resources, const char* kind, const std::string& name) {
  for (; resources != nullptr; resources = resources->next) {
    if (resources->dict == nullptr) continue;
    Object xobjects = resources->dict->lookup(kind);
    if (!xobjects.isDict()) continue;
    Object found = xobjects.dictLookupNF(name.c_str()).copy();
    if (!found.isNull()) return found;
  }
  return Object(objNull);
}

void measure_draws(Measure& m, const StreamScan& scan, const Resources* resources, int depth);

// One form drawn `times` times: its bytes and what it draws, for each time. A soft mask's group is drawn
// whatever its subtype, and again within itself when it sets its own mask (poppler keeps forms drawn with
// `Do` from drawing themselves, and nothing else: the depth bounds it).
enum class Group { Form, SoftMask };
void measure_form(Measure& m, const Object& reference, std::uint64_t times, const Resources* resources, int depth,
                  Group group = Group::Form) {
  if (depth > kFormDepth) return;
  Object form = reference.isRef() ? reference.fetch(m.xref) : reference.copy();
  if (!form.isStream()) return;
  Dict* dict = form.streamGetDict();
  if (group == Group::Form && !dict->lookup("Subtype").isName("Form")) return;
  const bool indirect = reference.isRef();
  const bool guarded = indirect && group == Group::Form;
  if (guarded && std::find(m.drawing.begin(), m.drawing.end(), reference.getRefNum()) != m.drawing.end()) return;
  StreamScan fresh;
  const StreamScan* scan = &fresh;
  const auto key = indirect ? std::make_pair(reference.getRefNum(), reference.getRefGen()) : std::make_pair(0, 0);
  if (indirect) {
    if (auto at = m.scanned.find(key); at != m.scanned.end()) scan = &at->second;
  }
  if (scan == &fresh) {
    std::vector<Object> one;
    one.push_back(form.copy());
    const std::uint64_t bytes_left = m.most_bytes - std::min(m.bytes, m.most_bytes);
    const std::uint64_t draws_left = m.most_draws - std::min(m.draws, m.most_draws);
    scan_streams(one, fresh, bytes_left, draws_left);
    if (fresh.bytes > bytes_left || fresh.draw_count > draws_left) {
      m.add(fresh.bytes, fresh.draw_count, 1);  // past the bound, read no further
      return;
    }
    if (indirect) scan = &m.scanned.emplace(key, std::move(fresh)).first->second;
  }
  const std::uint64_t bytes_before = m.bytes;
  const std::uint64_t draws_before = m.draws;
  m.add(scan->bytes, 0, 1);
  if (m.over()) return;
  Object own = dict->lookup("Resources");
  const Resources inner{own.isDict() ? own.getDict() : nullptr, resources};
  if (guarded) m.drawing.push_back(reference.getRefNum());
  measure_draws(m, *scan, own.isDict() ? &inner : resources, depth);
  if (guarded) m.drawing.pop_back();
  if (times > 1 && !m.over()) m.add(m.bytes - bytes_before, m.draws - draws_before, times - 1);
}

void measure_draws(Measure& m, const StreamScan& scan, const Resources* resources, int depth) {
  if (scan.long_name) m.draws = m.most_draws + 1;
  for (const auto& [name, times] : scan.draws) {
    if (m.over()) return;
    m.add(0, times, 1);
    if (m.over()) return;
    const Object found = look_up(resources, "XObject", name);
    if (!found.isNull()) measure_form(m, found, times, resources, depth + 1);
  }
  // A graphics state with a soft mask draws the mask's group each time it is set.
  for (const auto& [name, times] : scan.states) {
    if (m.over()) return;
    const Object state = look_up(resources, "ExtGState", name).fetch(m.xref);
    if (!state.isDict()) continue;
    const Object mask = state.dictLookup("SMask");
    if (!mask.isDict()) continue;
    m.add(0, times, 1);
    if (!m.over()) measure_form(m, mask.dictLookupNF("G"), times, resources, depth + 1, Group::SoftMask);
  }
}

// The appearances of a page's annotations, drawn after its contents as forms over the page's resources.
void measure_annotations(Measure& m, Page& page, const Resources* resources) {
  Object annotations = page.getAnnotsObject();
  if (!annotations.isArray()) return;
  for (int i = 0; i < annotations.arrayGetLength() && !m.over(); ++i) {
    Object annotation = annotations.arrayGet(i);
    if (!annotation.isDict()) continue;
    Object appearances = annotation.dictLookup("AP");
    if (!appearances.isDict()) continue;
    const Object& normal = appearances.dictLookupNF("N");
    Object fetched = normal.fetch(m.xref);
    if (fetched.isStream()) {
      m.add(0, 1, 1);
      measure_form(m, normal, 1, resources, 1);
    } else if (fetched.isDict()) {
      // One appearance of each state: all are counted.
      for (int k = 0; k < fetched.dictGetLength() && !m.over(); ++k) {
        m.add(0, 1, 1);
        measure_form(m, fetched.dictGetValNF(k), 1, resources, 1);
      }
    }
  }
}

PdfTextLayer::Stop check_contents(PDFDoc& doc, Page& page, Reading& reading) {
  const PdfTextBounds& bounds = reading.bounds;
  const std::uint64_t left = bounds.document_content_bytes - std::min(bounds.document_content_bytes, reading.document_bytes);
  const std::uint64_t draws_left = bounds.document_draws - std::min(bounds.document_draws, reading.document_draws);
  Measure m{.xref = doc.getXRef(),
            .scanned = reading.scanned,
            .most_bytes = std::min(bounds.page_content_bytes, left),
            .most_draws = std::min(bounds.page_draws, draws_left)};
  // The page's contents, one stream or several read as one.
  StreamScan contents_scan;
  std::vector<Object> streams;
  Object contents = page.getContents();
  if (contents.isArray()) {
    for (int i = 0; i < contents.arrayGetLength(); ++i) streams.push_back(contents.arrayGet(i));
  } else {
    streams.push_back(std::move(contents));
  }
  scan_streams(streams, contents_scan, m.most_bytes, m.most_draws);
  m.add(contents_scan.bytes, 0, 1);
  const Resources page_resources{page.getResourceDict(), nullptr};
  if (!m.over()) measure_draws(m, contents_scan, &page_resources, 0);
  if (!m.over()) measure_annotations(m, page, &page_resources);
  reading.document_bytes += m.bytes;
  reading.document_draws += m.draws;
  if (m.bytes > m.most_bytes) {
    return m.bytes > bounds.page_content_bytes ? PdfTextLayer::Stop::PageContent : PdfTextLayer::Stop::DocumentContent;
  }
  if (m.draws > m.most_draws) {
    return m.draws > bounds.page_draws ? PdfTextLayer::Stop::PageDraws : PdfTextLayer::Stop::DocumentDraws;
  }
  return PdfTextLayer::Stop::None;
}

// A page's text as poppler's wrapper made it: its physical layout, read in device space at 72 dpi over
// the page's crop box (turned for a page turned by a quarter).
std::optional<std::string> page_text(PDFDoc& doc, int number, Reading& reading) {
  Page* page = doc.getPage(number);
  if (page == nullptr) return std::nullopt;
  if (caller_stopped(reading.bounds)) {
    reading.stop = PdfTextLayer::Stop::Stopped;
    return std::nullopt;
  }
  reading.stop = check_contents(doc, *page, reading);
  if (reading.stop != PdfTextLayer::Stop::None) return std::nullopt;
  TextOutputDev device(nullptr, true, 0, false, false);
  if (!device.isOk()) return std::nullopt;
  reading.page_operators = 0;
  doc.displayPage(&device, number, 72, 72, 0, false, true, false, &abort_check, &reading);
  if (reading.stop != PdfTextLayer::Stop::None) return std::nullopt;
  const PDFRectangle* box = page->getCropBox();
  double width = box->x2 - box->x1;
  double height = box->y2 - box->y1;
  if (page->getRotate() == 90 || page->getRotate() == 270) std::swap(width, height);
  const std::unique_ptr<GooString> text(device.getText(0, 0, width, height));
  if (!text) return std::string();
  return text->toStr();
}

PdfTextLayer layer_of(std::unique_ptr<PDFDoc> doc, const PdfTextBounds& bounds) {
  PdfTextLayer out;
  if (!doc) return out;
  if (!doc->isOk()) {
    if (doc->getErrorCode() == errEncrypted) out.open = PdfTextLayer::Open::Locked;
    return out;
  }
  out.open = PdfTextLayer::Open::Ok;
  out.pages = std::max(0, doc->getNumPages());
  const std::size_t n = std::min<std::size_t>(bounds.max_pages, static_cast<std::size_t>(out.pages));
  Reading reading{bounds};
  for (std::size_t i = 0; i < n; ++i) {
    auto text = page_text(*doc, static_cast<int>(i + 1), reading);
    if (reading.stop != PdfTextLayer::Stop::None) {
      out.stop = reading.stop;
      break;
    }
    out.texts.push_back(std::move(text));
  }
  return out;
}

PdfTextLayer from_file(const std::string& path, const PdfTextBounds& bounds) {
  ensure_global_params();
  messages_this_read = 0;
  PdfTextLayer out = layer_of(std::make_unique<PDFDoc>(std::make_unique<GooString>(path)), bounds);
  tell_messages_left_out();
  return out;
}

PdfTextLayer from_bytes(const char* data, int size, const PdfTextBounds& bounds) {
  ensure_global_params();
  // The stream reads the caller's bytes in place; the document owns (and deletes) the stream.
  auto* stream = new MemStream(data, 0, size, Object(objNull));
  messages_this_read = 0;
  PdfTextLayer out = layer_of(std::make_unique<PDFDoc>(stream), bounds);
  tell_messages_left_out();
  return out;
}

}  // namespace
}  // namespace velkor::office

extern "C" __attribute__((visibility("default"))) const velkor::office::PdfTextEngine* velkor_pdf_text_engine() {
  using namespace velkor::office;
  static const PdfTextEngine table{.version = kPdfTextEngineVersion,
                                   .shapes = pdf_text_engine_shapes(),
                                   .route_messages = &route_messages,
                                   .from_file = &from_file,
                                   .from_bytes = &from_bytes};
  return &table;
}
