Dim s
s = "no end
