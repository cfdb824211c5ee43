// Agent task store sources go here.
