"""``python3 -m quilvar -l|-e|-c|-t ...``: zipfile's command line over the package."""

from ._command import main

main()
