"""`python -m tallwick` opens the terminal coding agent, like the `tallwick` command."""

import sys

from tallwick.cli import main

sys.exit(main())
