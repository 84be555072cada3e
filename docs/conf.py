# The numkern documentation: built offline with Debian's python3-sphinx and
# python3-numpydoc, the API reference taken from the package's docstrings.
# The package must be importable: PYTHONPATH=<build>/python.
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

import numkern  # noqa: E402

project = "numkern"
author = "the numkern developers"
copyright = "the numkern developers, MIT license"
release = numkern.__version__
version = ".".join(release.split(".")[:2])

extensions = ["sphinx.ext.autodoc", "numpydoc", "benchreport"]
# Nothing fetched over the network; the theme Sphinx itself ships.
html_theme = "alabaster"
html_static_path = []
html_theme_options = {"description": "exact double kernels for time-stepped simulations",
                      "page_width": "1100px", "sidebar_width": "230px"}
html_sidebars = {"**": ["about.html", "navigation.html", "searchbox.html"]}
exclude_patterns = ["_build"]
default_role = "literal"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
autodoc_member_order = "bysource"
