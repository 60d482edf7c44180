#!/usr/bin/python3
"""Writes the crafted PDFs of the window's render bounds into the pdf_file fuzz corpus.

usage: make_hostile_pdfs.py OUTDIR

  shared_stream.pdf  50 pages whose /Contents is one Flate stream of 1,050,000 `cm` operators (34 KB)
  big_image.pdf      one page drawing one 16000 x 16000 grey image, Flate-compressed (250 KB)
  long_work.pdf      40 pages sharing one stream of 95,000 operators: within every bound, and long to paint
  ops_N.pdf          one page of N thousand `cm` operators (N = 100, 200, 400), for the bench
  operands.pdf       one page of 17,000,000 operands `0` and no operator, Flate-compressed (34 KB)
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
    block = piece * 65536
    out = bytearray()
    whole, rest = divmod(count, 65536)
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
    for n in (100, 200, 400):
        files[f"ops_{n}.pdf"] = operators_pdf(n * 1000, 1)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
