"""Content words of a text, as the paraphrase checks count them: lower-cased
runs of letters, English function words and question words left out, each
word cut to a crude stem (plural and verb endings), so that "sequences" and
"sequencing" count as one word."""
import re

STOP = set("""
a about above after again against all also am an and any are as at be because been before being below
between both but by can could did do does doing down during each either else ever every few for from
further had has have having he her here hers herself him himself his how however i if in into is it its
itself just let like made make makes many may me might more most much must my myself no nor not now of
off on once one only or other others ought our ours ourselves out over own per rather same shall she
should since so some such than that the their theirs them themselves then there these they this those
through thus to too under until up upon us use used uses using very via was way ways we well were what
when where whether which while who whom whose why will with within without would yet you your yours
yourself yourselves get gets got give gives need needs want wants find finds found know tell something
someone thing things kind sort whole part able across along among around toward towards instead among
one's anything anyone another else often even still already
""".split())


def stem(word):
    for suffix in ("ations", "ation", "ings", "ing", "edly", "ed", "ies", "es", "s", "ly"):
        if word.endswith(suffix) and len(word) - len(suffix) >= 4:
            word = word[: -len(suffix)]
            break
    return word


def content_words(text):
    words = re.findall(r"[a-z]+", text.lower())
    return {stem(w) for w in words if len(w) > 2 and w not in STOP}
