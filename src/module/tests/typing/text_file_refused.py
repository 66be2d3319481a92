# Must fail to type-check: a text file is not a binary file object.
import varnick

with open("delta") as text:
    varnick.file_patch("old", text, "rebuilt")
