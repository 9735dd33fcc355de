"""The one kind of failure that ends the terminal agent: something only the person can put right."""


class Fatal(Exception):
    """Ends the program with exit status 2; its text is one sentence saying what to do."""
