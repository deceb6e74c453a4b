Dim s
s = "abc"
Console.WriteLine CLng(s)
