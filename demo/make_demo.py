#!/usr/bin/env python3
"""Writes the bundled demo catalog: Atom feeds, small books in several
formats and cover pictures, all made here. Run it again after editing the
book list; its output is committed so that the demo needs no Python."""
import io
import os
import struct
import zipfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "catalog")
FIXED_TIME = (2024, 1, 1, 0, 0, 0)

BOOKS = [
    # id, title, author, formats, summary, shelf
    ("urn:demo:ledger", "The Lighthouse Keeper's Ledger", "Mara Quill", ["epub", "txt"],
     "A keeper counts ships, storms and the birds that rest on the lamp.", "root"),
    ("urn:demo:engines", "Notes on Small Engines", "O. Ferrand", ["pdf"],
     "Short notes on keeping a two-stroke engine alive through winter.", "root"),
    ("urn:demo:tides", "Tides of the Northern Shelf", "Ilse Varga", ["epub", "pdf"],
     "Tables and stories from a coast where the sea goes out for miles.", "root"),
    ("urn:demo:quiet", "A Grammar of Quiet Rooms", "", ["txt"],
     "Twelve rooms, described by what cannot be heard in them.", "page2"),
    ("urn:demo:boats", "Paper Boats", "Demo Studio", ["cbz"],
     "A wordless comic in four panels.", "page2"),
    ("urn:demo:vinhlong", "Thư từ Vĩnh Long", "Trần Thu", ["epub"],
     "Những lá thư ngắn gửi từ miền sông nước.", "page2"),
    ("urn:demo:orchard", "The Orchard Almanac", "Petra Lind", ["epub", "txt"],
     "A year of small work among old apple trees.", "shelf"),
]

MIME = {
    "epub": "application/epub+zip",
    "pdf": "application/pdf",
    "txt": "text/plain",
    "cbz": "application/x-cbz",
}


def slug(book_id):
    return book_id.split(":")[-1]


def text_body(title, author, summary):
    lines = [title, "by " + (author or "an unknown hand"), "", summary, ""]
    for i in range(1, 6):
        lines.append("Chapter %d" % i)
        lines.append(("This is a sample book made for the opds demo catalog. " * 6).strip())
        lines.append("")
    return "\n".join(lines) + "\n"


def zip_bytes(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, compress in files:
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
            z.writestr(info, data)
    return buf.getvalue()


def epub(title, author, summary, book_id):
    body = "".join("<p>%s</p>" % line for line in text_body(title, author, summary).splitlines() if line)
    xhtml = ('<?xml version="1.0" encoding="utf-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml">'
             "<head><title>%s</title></head><body><h1>%s</h1>%s</body></html>" % (title, title, body))
    opf = ('<?xml version="1.0" encoding="utf-8"?>\n'
           '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">'
           '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">%s</dc:identifier>'
           "<dc:title>%s</dc:title><dc:creator>%s</dc:creator><dc:language>en</dc:language>"
           '<meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata>'
           '<manifest><item id="t" href="text.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest>'
           '<spine><itemref idref="t"/></spine></package>' % (book_id, title, author or "Unknown"))
    container = ('<?xml version="1.0"?>\n<container version="1.0" '
                 'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                 '<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
                 "</rootfiles></container>")
    return zip_bytes([
        ("mimetype", b"application/epub+zip", False),
        ("META-INF/container.xml", container.encode(), True),
        ("OEBPS/content.opf", opf.encode(), True),
        ("OEBPS/text.xhtml", xhtml.encode(), True),
    ])


def pdf(title, author, summary):
    def esc(s):
        return s.encode("latin-1", "replace").replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)")
    lines = [title, "by " + (author or "an unknown hand"), "", summary]
    stream = b"BT /F1 18 Tf 72 720 Td 22 TL "
    for line in lines:
        stream += b"(" + esc(line) + b") Tj T* "
    stream += b"ET"
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, obj in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + obj + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return out


def png(width, height, seed):
    """A greyscale picture: diagonal bands whose spacing depends on seed."""
    rows = b""
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            band = ((x + y * (seed % 3 + 1)) // (6 + seed % 5)) % 4
            row.append(60 + band * 55)
        rows += bytes(row)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def cbz(title, seed):
    return zip_bytes([("page-%02d.png" % i, png(300, 400, seed + i), False) for i in range(1, 5)])


def book_file(book, fmt):
    book_id, title, author, _, summary, _ = book
    if fmt == "epub":
        return epub(title, author, summary, book_id)
    if fmt == "pdf":
        return pdf(title, author, summary)
    if fmt == "txt":
        return text_body(title, author, summary).encode()
    if fmt == "cbz":
        return cbz(title, len(title))
    raise ValueError(fmt)


def xml_escape(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def entry_xml(book, sizes):
    book_id, title, author, formats, summary, _ = book
    s = slug(book_id)
    links = ['    <link rel="http://opds-spec.org/image" href="covers/%s.png" type="image/png"/>' % s,
             '    <link rel="http://opds-spec.org/image/thumbnail" href="covers/%s-thumb.png" type="image/png"/>' % s]
    for i, fmt in enumerate(formats):
        # The first file states its length; the others leave it out, as many
        # catalogs do.
        length = ' length="%d"' % sizes[(s, fmt)] if i == 0 else ""
        links.append('    <link rel="http://opds-spec.org/acquisition/open-access" href="books/%s.%s" type="%s"%s/>'
                     % (s, fmt, MIME[fmt], length))
    author_xml = "    <author><name>%s</name></author>\n" % xml_escape(author) if author else ""
    return ("  <entry>\n    <title>%s</title>\n    <id>%s</id>\n%s    <updated>2024-01-01T00:00:00Z</updated>\n"
            "    <summary>%s</summary>\n%s\n  </entry>\n" %
            (xml_escape(title), book_id, author_xml, xml_escape(summary), "\n".join(links)))


def feed_xml(feed_id, title, entries, links):
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<feed xmlns="http://www.w3.org/2005/Atom" xmlns:opds="http://opds-spec.org/2010/catalog">\n'
            "  <id>%s</id>\n  <title>%s</title>\n  <updated>2024-01-01T00:00:00Z</updated>\n" % (feed_id, title))
    return head + "".join("  %s\n" % l for l in links) + "".join(entries) + "</feed>\n"


def main():
    for sub in ("books", "covers"):
        os.makedirs(os.path.join(ROOT, sub), exist_ok=True)
    sizes = {}
    for book in BOOKS:
        s = slug(book[0])
        for fmt in book[3]:
            data = book_file(book, fmt)
            sizes[(s, fmt)] = len(data)
            with open(os.path.join(ROOT, "books", "%s.%s" % (s, fmt)), "wb") as f:
                f.write(data)
        seed = sum(map(ord, s))
        with open(os.path.join(ROOT, "covers", s + ".png"), "wb") as f:
            f.write(png(240, 360, seed))
        with open(os.path.join(ROOT, "covers", s + "-thumb.png"), "wb") as f:
            f.write(png(80, 120, seed))

    acq = "application/atom+xml;profile=opds-catalog;kind=acquisition"
    # The catalog's search: the demo server answers search.xml?q=... itself.
    search = '<link rel="search" href="opensearch.xml" type="application/opensearchdescription+xml"/>'
    with open(os.path.join(ROOT, "opensearch.xml"), "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<OpenSearchDescription xmlns="http://a9.com/-/spec/opensearch/1.1/">\n'
                "  <ShortName>opds demo</ShortName>\n"
                "  <Description>Books of the opds demo catalog by title, author or summary</Description>\n"
                '  <Url type="%s" template="search.xml?q={searchTerms}"/>\n'
                "</OpenSearchDescription>\n" % acq)
    shelf_nav = ("  <entry>\n    <title>The Back Shelf</title>\n    <id>urn:demo:shelf</id>\n"
                 "    <updated>2024-01-01T00:00:00Z</updated>\n"
                 "    <content type=\"text\">More books, kept one level down.</content>\n"
                 "    <link rel=\"subsection\" href=\"shelf.xml\" type=\"%s\"/>\n  </entry>\n" % acq)
    pages = {
        "root.xml": ("urn:demo:root", "opds demo catalog", [shelf_nav] + [entry_xml(b, sizes) for b in BOOKS if b[5] == "root"],
                     ['<link rel="self" href="root.xml" type="%s"/>' % acq,
                      '<link rel="start" href="root.xml" type="%s"/>' % acq,
                      '<link rel="next" href="page2.xml" type="%s"/>' % acq, search]),
        "page2.xml": ("urn:demo:root:2", "opds demo catalog (page 2)", [entry_xml(b, sizes) for b in BOOKS if b[5] == "page2"],
                      ['<link rel="self" href="page2.xml" type="%s"/>' % acq,
                       '<link rel="start" href="root.xml" type="%s"/>' % acq,
                       '<link rel="previous" href="root.xml" type="%s"/>' % acq, search]),
        "shelf.xml": ("urn:demo:shelf", "The Back Shelf", [entry_xml(b, sizes) for b in BOOKS if b[5] == "shelf"],
                      ['<link rel="self" href="shelf.xml" type="%s"/>' % acq,
                       '<link rel="start" href="root.xml" type="%s"/>' % acq, search]),
    }
    for name, (feed_id, title, entries, links) in pages.items():
        with open(os.path.join(ROOT, name), "w", encoding="utf-8") as f:
            f.write(feed_xml(feed_id, title, entries, links))


if __name__ == "__main__":
    main()
