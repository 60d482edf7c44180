#!/usr/bin/python3
"""Writes the crafted PDFs of the window's render bounds into the pdf_file fuzz corpus.

usage: make_hostile_pdfs.py OUTDIR

  shared_stream.pdf  50 pages whose /Contents is one Flate stream of 1,050,000 `cm` operators (34 KB)
  big_image.pdf      one page drawing one 16000 x 16000 grey image, Flate-compressed (250 KB)
  long_work.pdf      40 pages sharing one stream of 95,000 operators: within every bound, and long to paint
  ops_N.pdf          one page of N thousand `cm` operators (N = 100, 200, 400), for the bench
  operands.pdf       one page of 17,000,000 operands `0` and no operator, Flate-compressed (34 KB)

  What a page draws beyond its own contents, each reached from a page of a few bytes:
  form_operands.pdf  a form of 17,000,000 operands, drawn once (34 KB)
  form_reused.pdf    one form of 10 KB of operands drawn 100,000 times (2 KB)
  nested_forms.pdf   eight forms each drawing the next ten times, the last 2 KB of operands: 10^8 draws (1 KB)
  soft_mask.pdf      a graphics state whose soft mask is a group of 10 KB of operands, set 100,000 times (2 KB)
  soft_mask_loop.pdf a soft mask whose group sets that mask twice: drawn 2^100 times (1 KB)
  annotations.pdf    2,000 annotations sharing one appearance of 100,000 operands (8 KB)
  pattern.pdf        the page filled with a tiling pattern of 0.5-point tiles, each 17,000,000 operands (34 KB)
  type3_glyphs.pdf   a Type 3 font whose glyph is 17,000,000 operands, shown 10,000 times (34 KB)
  form_every_page.pdf  40 pages each drawing one form of 1 KB ten times, the form showing "Letterhead"

  drawn_CASE.pdf     a page whose contents name a form of 200 KB, showing "drawn", in one of the ways a
                     content stream can: written plainly, with an escape, as the 33rd operand, in a string,
                     split over two streams, looked up through the resources of the form drawing it ...
"""

import os
import sys
import zlib


def pdf(objects):
    """The file of `objects` (their bodies, numbered from 1), with its cross-reference table."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def deflate_repeated(piece, count):
    packer = zlib.compressobj(9)
    whole, rest = divmod(count, 65536)
    block = piece * 65536 if whole else b""
    out = bytearray()
    for _ in range(whole):
        out += packer.compress(block)
    out += packer.compress(piece * rest)
    return bytes(out + packer.flush())


def pages_of(contents_for_page, count, resources=b""):
    """Catalog, page tree and `count` pages; the objects after them are added by the caller."""
    kids = b" ".join(b"%d 0 R" % (3 + k) for k in range(count))
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, count)]
    for k in range(count):
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R%s >>"
                       % (contents_for_page(k), resources))
    return objects


def operators_pdf(count, pages):
    content = 3 + pages
    objects = pages_of(lambda k: content, pages)
    objects.append(stream(b"/Filter /FlateDecode", deflate_repeated(b"1 0 0 1 0 0 cm\n", count)))
    return pdf(objects)


def operands_pdf(count):
    content = 4
    objects = pages_of(lambda k: content, 1)
    objects.append(stream(b"/Filter /FlateDecode", deflate_repeated(b"0 ", count)))
    return pdf(objects)


def form(resources, data):
    return stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792]" + resources + b" /Filter /FlateDecode", data)


def drawing_forms_pdf(page_content, forms):
    """One page whose contents draw /F0; form k (object 5 + k) has the resources /F to the next one."""
    content = 4
    objects = pages_of(lambda k: content, 1, b" /Resources << /XObject << /F0 5 0 R >> >>")
    objects.append(stream(b"/Filter /FlateDecode", page_content))
    for k, data in enumerate(forms):
        resources = b" /Resources << /XObject << /F %d 0 R >> >>" % (6 + k) if k + 1 < len(forms) else b""
        objects.append(form(resources, data))
    return pdf(objects)


def annotations_pdf(count, operands):
    content, appearance = 3 + 1, 5
    annots = b" ".join(b"%d 0 R" % (6 + k) for k in range(count))
    objects = pages_of(lambda k: content, 1, b" /Annots [%s]" % annots)
    objects.append(stream(b"", b"BT ET"))
    objects.append(form(b"", deflate_repeated(b"0 ", operands)))
    for k in range(count):
        objects.append(b"<< /Type /Annot /Subtype /Square /Rect [0 0 100 100] /AP << /N %d 0 R >> >>" % appearance)
    return pdf(objects)


def soft_mask_pdf(times, operands):
    content, group = 4, 5
    objects = pages_of(lambda k: content, 1,
                       b" /Resources << /ExtGState << /G0 << /SMask << /S /Luminosity /G %d 0 R >> >> >> >>" % group)
    objects.append(stream(b"/Filter /FlateDecode", deflate_repeated(b"/G0 gs\n", times)))
    objects.append(form(b" /Group << /S /Transparency /CS /DeviceGray >>", deflate_repeated(b"0 ", operands)))
    return pdf(objects)


def soft_mask_loop_pdf():
    content, group = 4, 5
    resources = b" /Resources << /ExtGState << /G0 << /SMask << /S /Luminosity /G %d 0 R >> >> >> >>" % group
    objects = pages_of(lambda k: content, 1, resources)
    objects.append(stream(b"", b"/G0 gs\n0 0 10 10 re f\n"))
    objects.append(form(b" /Group << /S /Transparency /CS /DeviceGray >>" + resources,
                        deflate_repeated(b"/G0 gs\n/G0 gs\n0 0 10 10 re f\n", 1)))
    return pdf(objects)


def pattern_pdf(operands):
    content, pattern = 4, 5
    objects = pages_of(lambda k: content, 1, b" /Resources << /Pattern << /P %d 0 R >> >>" % pattern)
    objects.append(stream(b"", b"/Pattern cs /P scn 0 0 612 792 re f"))
    objects.append(stream(b"/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 0.5 0.5] "
                          b"/XStep 0.5 /YStep 0.5 /Resources << >> /Filter /FlateDecode", deflate_repeated(b"0 ", operands)))
    return pdf(objects)


def type3_pdf(operands, shown):
    content, font, glyph = 4, 5, 6
    objects = pages_of(lambda k: content, 1, b" /Resources << /Font << /T %d 0 R >> >>" % font)
    objects.append(stream(b"/Filter /FlateDecode", deflate_repeated(b"BT /T 12 Tf 72 720 Td (%s) Tj ET" % (b"a" * shown), 1)))
    objects.append(b"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                   b"/CharProcs << /a %d 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> "
                   b"/FirstChar 97 /LastChar 97 /Widths [1000] /Resources << >> >>" % glyph)
    objects.append(stream(b"/Filter /FlateDecode", deflate_repeated(b"0 ", operands)))
    return pdf(objects)


HELVETICA = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def form_every_page_pdf(pages, times):
    content, shown, font = 3 + pages, 4 + pages, 5 + pages
    objects = pages_of(lambda k: content, pages,
                       b" /Resources << /Font << /H %d 0 R >> /XObject << /F %d 0 R >> >>" % (font, shown))
    objects.append(stream(b"", b"/F Do\n" * times))
    objects.append(form(b"", deflate_repeated(b"BT /H 12 Tf 72 720 Td (Letterhead) Tj ET\n" + b"0 0 m\n" * 160, 1)))
    objects.append(HELVETICA)
    return pdf(objects)


def drawn_pdf(contents):
    """One page whose contents (one stream or several) may draw /F0 (200 KB, showing "drawn"); its
    resources also hold /A, a form whose own resources name /C (drawing /G) and /G (the same /F0)."""
    first = 3 + 1
    shown, a, c, font = first + len(contents), first + len(contents) + 1, first + len(contents) + 2, first + len(contents) + 3
    refs = b" ".join(b"%d 0 R" % (first + k) for k in range(len(contents)))
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [%s] /Resources << /Font << /H %d 0 R >> "
               b"/XObject << /F0 %d 0 R /A %d 0 R >> >> >>" % (refs, font, shown, a)]
    for data in contents:
        objects.append(stream(b"", data))
    objects.append(form(b"", deflate_repeated(b"BT /H 12 Tf 72 720 Td (drawn) Tj ET\n%" + b"x" * 200_000 + b"\n", 1)))
    objects.append(form(b" /Resources << /XObject << /C %d 0 R /G %d 0 R >> >>" % (c, shown), deflate_repeated(b"/C Do\n", 1)))
    objects.append(form(b"", deflate_repeated(b"/G Do\n", 1)))
    objects.append(HELVETICA)
    return pdf(objects)


DRAWN = {
    "plainly": [b"/F0 Do"],
    "escaped": [b"/F#30 Do"],
    "as_the_33rd_operand": [b"0 " * 32 + b"/F0 " + b"1 " * 10 + b"Do"],
    "as_the_34th_operand": [b"0 " * 33 + b"/F0 Do"],
    "in_a_string": [b"(a\\) (/F0 Do)) x"],
    "in_an_array": [b"[/F0 Do] x"],
    "in_a_comment": [b"% /F0 Do\n"],
    "split_over_streams": [b"/F", b"0 D", b"o"],
    "after_an_inline_image": [b"BI /W 1 /H 1 /BPC 8 /CS /G ID \x00 EI /F0 Do"],
    "in_an_inline_image": [b"BI /W 1 /H 1 /BPC 8 /CS /G ID /F0 Do EI"],
    "in_an_inline_image_dictionary": [b"BI /W 1 /H 1 /F0 Do /BPC 8 /CS /G ID \x00 EI"],
    "after_an_image_without_its_dictionary": [b"ID /F0 Do EI"],
    "with_an_escape_cut_short": [b"/F#3 Do"],
    "through_the_drawing_form": [b"/A Do"],
}


def big_image_pdf(side):
    content, image = 4, 5
    objects = pages_of(lambda k: content, 1, b" /Resources << /XObject << /Im %d 0 R >> >>" % image)
    objects.append(stream(b"", b"q 612 0 0 792 0 0 cm /Im Do Q"))
    objects.append(stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                          b"/BitsPerComponent 8 /Filter /FlateDecode" % (side, side),
                          deflate_repeated(b"\x00" * side, side)))
    return pdf(objects)


def main(out):
    os.makedirs(out, exist_ok=True)
    files = {"shared_stream.pdf": operators_pdf(1_050_000, 50), "big_image.pdf": big_image_pdf(16000),
             "long_work.pdf": operators_pdf(95_000, 40), "operands.pdf": operands_pdf(17_000_000)}
    files.update({
        "form_operands.pdf": drawing_forms_pdf(deflate_repeated(b"/F0 Do\n", 1), [deflate_repeated(b"0 ", 17_000_000)]),
        "form_reused.pdf": drawing_forms_pdf(deflate_repeated(b"/F0 Do\n", 100_000), [deflate_repeated(b"0 ", 5_000)]),
        "nested_forms.pdf": drawing_forms_pdf(deflate_repeated(b"/F0 Do\n", 1),
                                              [deflate_repeated(b"/F Do\n", 10)] * 7 + [deflate_repeated(b"0 ", 1_000)]),
        "annotations.pdf": annotations_pdf(2_000, 100_000),
        "soft_mask.pdf": soft_mask_pdf(100_000, 5_000),
        "soft_mask_loop.pdf": soft_mask_loop_pdf(),
        "pattern.pdf": pattern_pdf(17_000_000),
        "type3_glyphs.pdf": type3_pdf(17_000_000, 10_000),
        "form_every_page.pdf": form_every_page_pdf(40, 10)})
    for case, contents in DRAWN.items():
        files[f"drawn_{case}.pdf"] = drawn_pdf(contents)
    for n in (100, 200, 400):
        files[f"ops_{n}.pdf"] = operators_pdf(n * 1000, 1)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
